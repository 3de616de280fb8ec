#include "receive_decoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "block_level.h"
#include "diagnostic_log.h"
#include "link_frame.h"
#include "steady_time.h"

namespace talvora {

Result<std::unique_ptr<ReceiveDecoder>> ReceiveDecoder::create(
    SampleRingProducer ring, std::shared_ptr<std::atomic<bool>> audio_ready,
    DecodeListener& listener) {
  auto decoder = LinkDecoder::create();
  if (!decoder) return decoder.error();
  return std::unique_ptr<ReceiveDecoder>(new ReceiveDecoder(
      std::move(decoder).value(), std::move(ring), std::move(audio_ready), listener));
}

ReceiveDecoder::ReceiveDecoder(LinkDecoder decoder, SampleRingProducer ring,
                               std::shared_ptr<std::atomic<bool>> audio_ready,
                               DecodeListener& listener)
    : decoder_(std::move(decoder)),
      ring_(std::move(ring)),
      audio_ready_(std::move(audio_ready)),
      listener_(listener) {}

void ReceiveDecoder::on_audio(std::uint32_t seq, std::span<const std::uint8_t> payload) {
  const std::size_t size = std::min(payload.size(), current_.size());
  std::memcpy(current_.data(), payload.data(), size);
  const std::span<const std::uint8_t> current(current_.data(), size);

  pushed_frames_ = 0;
  const SequenceAction action = sequence_.on_packet(seq);
  if (action.decode_held) decode_normal({held_.data(), held_size_});
  if (action.fec) decode_fec(current);
  for (std::uint32_t i = 0; i < action.conceal; ++i) conceal();
  if (action.hold) {
    std::memcpy(held_.data(), current_.data(), size);
    held_size_ = size;
  }
  if (pushed_frames_ > 0) {
    ring_.mark_arrival(steady_now_ns(), pushed_frames_);
  }
}

void ReceiveDecoder::decode_normal(std::span<const std::uint8_t> packet) {
  const int frames = decoder_.decode(packet, decoded_.data(), kDecodeFrames);
  if (frames < 0) {
    print_diagnostic(stderr, "RX: decode error: opus_decode_float: %s\n",
                     opus_error_message(frames));
    return;
  }
  pushed_frames_ += static_cast<std::uint32_t>(
      ring_.push_frames(decoded_.data(), static_cast<std::size_t>(frames)));
  book(DecodeKind::normal);
}

void ReceiveDecoder::decode_fec(std::span<const std::uint8_t> packet) {
  const int frames = decoder_.decode_fec(packet, decoded_.data());
  if (frames < 0) {
    print_diagnostic(stderr, "RX: FEC error: opus_decode_float: %s\n", opus_error_message(frames));
    return;
  }
  pushed_frames_ +=
      static_cast<std::uint32_t>(ring_.push_frames(decoded_.data(), kLinkFrameFrames));
  book(DecodeKind::fec);
}

void ReceiveDecoder::conceal() {
  const int frames = decoder_.conceal(decoded_.data());
  if (frames < 0) {
    // A failed concealment still fills its place with one silent link frame.
    static constexpr std::array<float, kLinkFrameValues> kSilence{};
    pushed_frames_ +=
        static_cast<std::uint32_t>(ring_.push_frames(kSilence.data(), kLinkFrameFrames));
  } else {
    pushed_frames_ +=
        static_cast<std::uint32_t>(ring_.push_frames(decoded_.data(), kLinkFrameFrames));
  }
  book(DecodeKind::concealed);
}

void ReceiveDecoder::book(DecodeKind kind) {
  listener_.on_decoded(kind, block_level_db(decoded_.data()));
  if (!audio_ready_->load(std::memory_order_relaxed)) {
    audio_ready_->store(true, std::memory_order_release);
  }
}

std::optional<double> latency_from_pong(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                        std::uint64_t now_us) {
  // Signed 64-bit arithmetic that wraps instead of overflowing.
  const auto round_trip = static_cast<std::int64_t>(b - (a + c) + now_us);
  if (round_trip <= 0) return std::nullopt;
  return static_cast<double>(round_trip) / 2000.0;
}

}  // namespace talvora
