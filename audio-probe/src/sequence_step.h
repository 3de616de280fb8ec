// Ordering of the partner's audio packets: each packet in sequence is decoded as it arrives, and a
// gap is filled at its place, with the next packet's help when that packet closes a gap of one.
// A missing packet the playout cannot wait for is concealed in its place; if it comes after all,
// it is late and dropped. The counters follow the order of arrival alone, however the frames were
// made: a gap counts by its length, and a packet that comes after its place was concealed counts
// as it would have had it been awaited.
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
  bool fec = false;           // rebuild the one missing packet before it with its help
  std::uint32_t conceal = 0;  // frames to conceal before it (a longer gap, at most 8 in all)
  bool decode = false;        // decode it; false: dropped (late or a duplicate)
  // Counted as decoded in order though not decoded: it came after its place was concealed.
  bool counted_normal = false;
  // How the gap it closes counts, whenever the gap's frames were made: one packet missing is one
  // repair, more are concealed frames (at most 8).
  std::uint32_t counted_fec = 0;
  std::uint32_t counted_concealed = 0;
  friend bool operator==(const SequenceAction&, const SequenceAction&) = default;
};

class SequenceStep {
 public:
  // s: the arriving packet's sequence number. Numbers compare as plain unsigned 32-bit values;
  // only "expected + 1" wraps from 4294967295 to 0. A packet kRestartDistance or more behind
  // the expected number restarts the numbering, as the first packet does.
  SequenceAction on_packet(std::uint32_t s);

  // The expected packet has not come and the playout cannot wait for it: true when one frame is
  // to be concealed in its place now (at most 8 for one gap), after which that packet is late.
  bool conceal_missing();

  std::uint32_t expected() const { return expected_; }
  bool started() const { return !first_; }

 private:
  // A packet whose place in the open gap was concealed before it came.
  SequenceAction late_in_concealed_gap(std::uint32_t s);

  std::uint32_t expected_ = 0;
  std::uint32_t concealed_ahead_ = 0;  // frames concealed in the open gap before a packet came
  bool first_ = true;
};

}  // namespace talvora
