// The decoding half of the receive path: takes accepted audio packets in arrival order, runs the
// sequence step, decodes (normal, FEC, concealment) and pushes the samples into the sample ring.
// A packet is decoded as it arrives; a missing one is waited for only while the ring holds more
// than a period, and concealed in its place otherwise (conceal_overdue); when it comes after all,
// it is dropped, unless the playout is short of the fill it wants by a whole packet.
// Everything is allocated by create(); on_audio() and conceal_overdue() allocate nothing and never
// block.
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "diagnostic_queue.h"
#include "opus_codec.h"
#include "protocol.h"
#include "result.h"
#include "sample_ring.h"
#include "sequence_step.h"

namespace talvora {

enum class DecodeKind { normal, fec, concealed };

// Told after each decode call that produced audio: the counters and the level live elsewhere.
class DecodeListener {
 public:
  virtual ~DecodeListener() = default;
  virtual void on_decoded(DecodeKind kind, float level_db) = 0;
};

class ReceiveDecoder {
 public:
  // Fails with "Opus decoder init". Decoding errors go to `diagnostics` when given (a real-time
  // thread prints nothing), else straight to standard error.
  static Result<std::unique_ptr<ReceiveDecoder>> create(
      SampleRingProducer ring, std::shared_ptr<std::atomic<bool>> audio_ready,
      DecodeListener& listener, DiagnosticQueue* diagnostics = nullptr);

  // One accepted audio packet (the Opus payload, at most 4000 bytes) with its sequence number,
  // arrived at `now_ns` (the steady clock of steady_now_ns()).
  void on_audio(std::uint32_t seq, std::span<const std::uint8_t> payload, std::int64_t now_ns);

  // Conceals in place of the expected packet while it is overdue and the ring holds no more than
  // a period (the playout cannot wait for it). Returns when to look again (steady clock), or
  // kNothingAwaited while no packet is awaited or the gap has had all its concealed frames.
  std::int64_t conceal_overdue(std::int64_t now_ns);
  static constexpr std::int64_t kNothingAwaited = INT64_MAX;

  const SequenceStep& sequence() const { return sequence_; }

 private:
  ReceiveDecoder(LinkDecoder decoder, SampleRingProducer ring,
                 std::shared_ptr<std::atomic<bool>> audio_ready, DecodeListener& listener,
                 DiagnosticQueue* diagnostics);
  void report(const char* what, int code);
  void decode_normal(std::span<const std::uint8_t> packet);
  void decode_fec(std::span<const std::uint8_t> packet);
  // Whether the ring, with a link frame more, would hold no more than the playout wants before a
  // take.
  bool still_wanted();
  // Decodes into the ring without counting; false when the packet does not decode.
  bool decode_into_ring(std::span<const std::uint8_t> packet);
  void conceal();
  void count(DecodeKind kind);
  void mark_pushed(std::int64_t now_ns);

  static constexpr int kDecodeFrames = 1920;  // 40 ms per channel, the decode buffer's capacity

  LinkDecoder decoder_;
  SampleRingProducer ring_;
  std::shared_ptr<std::atomic<bool>> audio_ready_;
  DecodeListener& listener_;
  DiagnosticQueue* diagnostics_;
  SequenceStep sequence_;
  std::array<float, 2 * kDecodeFrames> decoded_{};
  std::array<std::uint8_t, protocol::kMaxOpusPacket> current_{};
  std::uint32_t pushed_frames_ = 0;  // by the running call
  // The latest decoded packet's number and arrival, from which the expected one is due a link
  // frame per number later.
  std::uint32_t anchor_seq_ = 0;
  std::int64_t anchor_ns_ = 0;
};

// Half the round trip in milliseconds from a pong body (a: our ping's send time, b and c: the
// partner's receive and send times) and our clock `now_us`; none when the trip is not positive.
std::optional<double> latency_from_pong(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                        std::uint64_t now_us);

}  // namespace talvora
