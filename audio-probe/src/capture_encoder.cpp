/*
 * Turns captured packets of varying length into numbered datagrams of one link frame each.
 * take_packet() only copies into capture_, encode_pending() moves that copy to queue_ and cuts
 * whole blocks off its front, and encode_block() builds each datagram in the one send_ buffer. The
 * sink gets a view of that buffer, which the next block overwrites.
 */
#include "capture_encoder.h"

#include <algorithm>
#include <cstring>

#include "block_level.h"
#include "link_frame.h"

namespace talvora {

Result<std::unique_ptr<CaptureEncoder>> CaptureEncoder::create(std::uint32_t room,
                                                               EncodedFrameSink& sink) {
  auto encoder = LinkEncoder::create();
  if (!encoder) return encoder.error();
  return std::unique_ptr<CaptureEncoder>(
      new CaptureEncoder(std::move(encoder).value(), room, sink));
}

CaptureEncoder::CaptureEncoder(LinkEncoder encoder, std::uint32_t room, EncodedFrameSink& sink)
    : encoder_(std::move(encoder)),
      sink_(sink),
      capture_(std::size_t{kLinkChannels} * kMaxPacketFrames, 0.0f),
      send_(protocol::kMaxDatagram, 0) {
  // Fewer than 960 values stay behind after a packet, so this much room is always enough.
  queue_.reserve(std::max<std::size_t>(1920, kLinkFrameValues + capture_.size()));
  // Written once, since encode_block() writes only behind this header and every datagram can reuse
  // it.
  protocol::write_audio_relay_header(send_.data(), room);
}

void CaptureEncoder::take_packet(const float* interleaved, std::uint32_t frames) {
  if (frames > kMaxPacketFrames) {
    ++dropped_packets_;
    dropped_frames_ += frames;
    // Makes the next encode_pending() append nothing instead of the previous packet again.
    taken_values_ = 0;
    return;
  }
  taken_values_ = std::size_t{frames} * kLinkChannels;
  if (interleaved != nullptr) {
    std::memcpy(capture_.data(), interleaved, taken_values_ * sizeof(float));
  } else {
    std::fill_n(capture_.begin(), taken_values_, 0.0f);
  }
}

void CaptureEncoder::encode_pending() {
  // For example, 320 queued values and a packet of 480 frames (960 values) make 1280: one block is
  // encoded and 320 values wait.
  queue_.insert(queue_.end(), capture_.begin(), capture_.begin() + taken_values_);
  taken_values_ = 0;

  std::size_t read = 0;
  while (queue_.size() - read >= kLinkFrameValues) {
    encode_block(queue_.data() + read);
    read += kLinkFrameValues;
  }
  // Erasing once after the loop moves the short remainder a single time, and the vector keeps its
  // capacity.
  queue_.erase(queue_.begin(), queue_.begin() + read);
}

void CaptureEncoder::encode_block(const float* values) {
  sink_.on_level(block_level_db(values));
  const std::uint64_t capture_time = protocol::wall_clock_micros();
  constexpr std::size_t kPayloadAt = protocol::kRelayHeaderSize + protocol::kAudioHeaderSize;
  const int size =
      encoder_.encode(values, std::span(send_.data() + kPayloadAt, protocol::kMaxOpusPacket));
  // Returning before seq_ advances keeps the numbers of the datagrams handed out consecutive.
  if (size < 1) return;  // dropped: takes no number
  protocol::write_audio_header(send_.data() + protocol::kRelayHeaderSize, seq_, capture_time,
                               static_cast<std::uint16_t>(size));
  sink_.on_frame(std::span(send_.data(), kPayloadAt + static_cast<std::size_t>(size)));
  ++seq_;
}

}  // namespace talvora
