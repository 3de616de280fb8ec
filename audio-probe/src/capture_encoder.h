// The encoding half of the TX thread: collects captured frames in the sample queue, and for every
// whole link frame measures its level, encodes it and hands out one complete audio datagram.
// Everything is allocated by create(); on_packet() allocates nothing and never blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "opus_codec.h"
#include "protocol.h"
#include "result.h"

namespace talvora {

class EncodedFrameSink {
 public:
  virtual ~EncodedFrameSink() = default;
  // The level of every link frame, before it is encoded.
  virtual void on_level(float level_db) = 0;
  // One encoded frame as the datagram to send: relay header, audio header and Opus packet.
  virtual void on_frame(std::span<const std::uint8_t> datagram) = 0;
};

class CaptureEncoder {
 public:
  // The longest packet taken: 100 ms. The capture engine hands out one packet per period (10 ms
  // in shared mode), so this is ten periods; the buffer size the platform reports is not trusted
  // for it, since some systems answer 0 or more than 2^31.
  static constexpr std::uint32_t kMaxPacketFrames = 4800;

  // Fails with "Opus encoder init".
  static Result<std::unique_ptr<CaptureEncoder>> create(std::uint32_t room, EncodedFrameSink& sink);

  // Copies one captured packet of interleaved stereo frames (null data stands for silence) so
  // that the platform's packet can be released before encoding. A packet longer than
  // kMaxPacketFrames is dropped whole and counted: none of it is read.
  void take_packet(const float* interleaved, std::uint32_t frames);
  // Appends the taken packet to the sample queue and encodes every whole link frame in it.
  void encode_pending();
  void on_packet(const float* interleaved, std::uint32_t frames) {
    take_packet(interleaved, frames);
    encode_pending();
  }

  std::uint32_t next_seq() const { return seq_; }
  std::size_t queued_values() const { return queue_.size(); }
  // Packets longer than kMaxPacketFrames, and their frames, dropped so far.
  std::uint64_t dropped_packets() const { return dropped_packets_; }
  std::uint64_t dropped_frames() const { return dropped_frames_; }

 private:
  CaptureEncoder(LinkEncoder encoder, std::uint32_t room, EncodedFrameSink& sink);
  void encode_block(const float* values);

  LinkEncoder encoder_;
  EncodedFrameSink& sink_;
  std::vector<float> capture_;  // the captured packet, copied out before it is released
  std::vector<float> queue_;    // values waiting to fill a link frame; never outgrows its reserve
  std::vector<std::uint8_t> send_;
  std::size_t taken_values_ = 0;
  std::uint32_t seq_ = 0;
  std::uint64_t dropped_packets_ = 0;
  std::uint64_t dropped_frames_ = 0;
};

}  // namespace talvora
