#include "sequence_step.h"

#include <algorithm>

namespace talvora {

SequenceAction SequenceStep::on_packet(std::uint32_t s) {
  const bool restarted = s != expected_ + 1 && s < expected_ && expected_ - s >= kRestartDistance;
  if (first_ || restarted) {
    expected_ = s;
    first_ = false;
  }
  SequenceAction action;
  if (s == expected_) {
    action.decode_held = holding_;
    expected_ = expected_ + 1;
  } else if (s == expected_ + 1) {
    action.decode_held = holding_;
    action.fec = true;
    expected_ = s + 1;
  } else if (s > expected_) {
    action.decode_held = holding_;
    action.conceal = std::min(s - expected_, kMaxConcealedFrames);
    expected_ = s + 1;
  } else {
    return action;  // late or duplicate
  }
  action.hold = true;
  holding_ = true;
  return action;
}

}  // namespace talvora
