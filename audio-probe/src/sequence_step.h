// Ordering of the partner's audio packets with a hold-back of one packet: each packet in sequence
// is decoded once, when the next accepted packet arrives, and gaps are filled at their place.
#pragma once

#include <cstdint>

namespace talvora {

inline constexpr std::uint32_t kMaxConcealedFrames = 8;

// A packet this many numbers or more behind the expected one is not late: no path holds a datagram
// back behind 50 newer ones (half a second of audio, while playout waits 60 ms at most), so the
// partner has started numbering again (a reconnect) and is followed from there at once.
inline constexpr std::uint32_t kRestartDistance = 50;

// What to do, in this order, for one arriving packet.
struct SequenceAction {
  bool decode_held = false;   // decode the held packet normally
  bool fec = false;           // one FEC decode from the arriving packet (one packet missing)
  std::uint32_t conceal = 0;  // concealed frames for a longer gap, at most 8
  bool hold = false;          // the arriving packet becomes the held one; false: dropped
  friend bool operator==(const SequenceAction&, const SequenceAction&) = default;
};

class SequenceStep {
 public:
  // s: the arriving packet's sequence number. Numbers compare as plain unsigned 32-bit values;
  // only "expected + 1" wraps from 4294967295 to 0. A packet kRestartDistance or more behind
  // the expected number restarts the numbering, as the first packet does.
  SequenceAction on_packet(std::uint32_t s);

  std::uint32_t expected() const { return expected_; }
  bool holding() const { return holding_; }

 private:
  std::uint32_t expected_ = 0;
  bool first_ = true;
  bool holding_ = false;
};

}  // namespace talvora
