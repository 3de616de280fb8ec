// The decoding half of the receive task: takes accepted audio packets in arrival order, runs the
// sequence step, decodes (normal, FEC, concealment) and pushes the samples into the sample ring.
// Everything is allocated by create(); on_audio() allocates nothing and never blocks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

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
  // Fails with "Opus decoder init".
  static Result<std::unique_ptr<ReceiveDecoder>> create(
      SampleRingProducer ring, std::shared_ptr<std::atomic<bool>> audio_ready,
      DecodeListener& listener);

  // One accepted audio packet (the Opus payload, at most 4000 bytes) with its sequence number.
  void on_audio(std::uint32_t seq, std::span<const std::uint8_t> payload);

  const SequenceStep& sequence() const { return sequence_; }

 private:
  ReceiveDecoder(LinkDecoder decoder, SampleRingProducer ring,
                 std::shared_ptr<std::atomic<bool>> audio_ready, DecodeListener& listener);
  void decode_normal(std::span<const std::uint8_t> packet);
  void decode_fec(std::span<const std::uint8_t> packet);
  void conceal();
  void book(DecodeKind kind);

  static constexpr int kDecodeFrames = 1920;  // 40 ms per channel, the decode buffer's capacity

  LinkDecoder decoder_;
  SampleRingProducer ring_;
  std::shared_ptr<std::atomic<bool>> audio_ready_;
  DecodeListener& listener_;
  SequenceStep sequence_;
  std::array<float, 2 * kDecodeFrames> decoded_{};
  std::array<std::uint8_t, protocol::kMaxOpusPacket> current_{};
  std::array<std::uint8_t, protocol::kMaxOpusPacket> held_{};
  std::size_t held_size_ = 0;
  std::uint32_t pushed_frames_ = 0;  // by the running on_audio()
};

// Half the round trip in milliseconds from a pong body (a: our ping's send time, b and c: the
// partner's receive and send times) and our clock `now_us`; none when the trip is not positive.
std::optional<double> latency_from_pong(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                        std::uint64_t now_us);

}  // namespace talvora
