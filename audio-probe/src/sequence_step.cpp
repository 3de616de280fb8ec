#include "sequence_step.h"

#include <algorithm>

namespace talvora {

SequenceAction SequenceStep::on_packet(std::uint32_t s) {
  SequenceAction action;
  const bool restarted = s != expected_ + 1 && s < expected_ && expected_ - s >= kRestartDistance;
  if (first_ || restarted) {
    // A gap the old numbering left open never closes: what was concealed in it counts as such.
    action.counted_concealed = concealed_ahead_;
    concealed_ahead_ = 0;
    expected_ = s;
    first_ = false;
  }
  std::uint32_t missing = 0;
  if (s == expected_) {
    missing = 0;
  } else if (s == expected_ + 1) {
    missing = 1;
  } else if (s > expected_) {
    missing = s - expected_;
  } else {
    return late_in_concealed_gap(s);
  }
  const std::uint32_t gap = concealed_ahead_ + missing;
  if (gap == 1) {
    action.fec = missing == 1;
    action.counted_fec = 1;
  } else if (gap > 1) {
    const std::uint32_t counted = std::min(gap, kMaxConcealedFrames);
    action.conceal = counted - std::min(concealed_ahead_, counted);
    action.counted_concealed += counted;
  }
  action.decode = true;
  concealed_ahead_ = 0;
  expected_ = s + 1;
  return action;
}

SequenceAction SequenceStep::late_in_concealed_gap(std::uint32_t s) {
  SequenceAction action;  // dropped: its place has been played
  const std::uint32_t gap_start = expected_ - concealed_ahead_;
  const std::uint32_t position = s - gap_start;
  if (position >= concealed_ahead_) return action;  // older still, or a duplicate
  // Counted as if it had been awaited: what came before it in the gap is missing, and the gap
  // left open starts after it.
  if (position == 0) {
    action.counted_normal = true;
  } else if (position == 1) {
    action.counted_fec = 1;
  } else {
    action.counted_concealed = position;
  }
  concealed_ahead_ -= position + 1;
  return action;
}

bool SequenceStep::conceal_missing() {
  if (first_ || concealed_ahead_ >= kMaxConcealedFrames) return false;
  ++concealed_ahead_;
  expected_ = expected_ + 1;
  return true;
}

}  // namespace talvora
