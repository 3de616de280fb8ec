// The link's Opus encoder and decoder (libopus): 48 kHz stereo float, one 10 ms frame per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "result.h"

struct OpusEncoder;
struct OpusDecoder;

namespace talvora {

inline constexpr const char* kErrorEncoderInit = "Opus encoder init";
inline constexpr const char* kErrorDecoderInit = "Opus decoder init";

// The sender's settings, requested in this order after creation: restricted low delay,
// 128 kbit/s, in-band FEC on, 15 % expected loss, complexity 1, no DTX. Their return codes are
// not checked; everything else stays at libopus's defaults.
class LinkEncoder {
 public:
  static Result<LinkEncoder> create();
  LinkEncoder(LinkEncoder&& other) noexcept;
  LinkEncoder& operator=(LinkEncoder&& other) noexcept;
  LinkEncoder(const LinkEncoder&) = delete;
  LinkEncoder& operator=(const LinkEncoder&) = delete;
  ~LinkEncoder();

  // Encodes one link frame (960 interleaved values) into `out`; the packet's length in bytes, or
  // the libopus error code (negative).
  int encode(const float* frame_values, std::span<std::uint8_t> out);

 private:
  explicit LinkEncoder(OpusEncoder* encoder) : encoder_(encoder) {}
  OpusEncoder* encoder_ = nullptr;
};

class LinkDecoder {
 public:
  static Result<LinkDecoder> create();
  LinkDecoder(LinkDecoder&& other) noexcept;
  LinkDecoder& operator=(LinkDecoder&& other) noexcept;
  LinkDecoder(const LinkDecoder&) = delete;
  LinkDecoder& operator=(const LinkDecoder&) = delete;
  ~LinkDecoder();

  // Each returns the frames (samples per channel) written to `out`, or a negative libopus code.
  // A normal decode of a packet, up to `max_frames` frames.
  int decode(std::span<const std::uint8_t> packet, float* out, int max_frames);
  // One link frame rebuilt from the in-band redundancy of the packet after a missing one.
  int decode_fec(std::span<const std::uint8_t> next_packet, float* out);
  // One link frame concealed without data.
  int conceal(float* out);

 private:
  explicit LinkDecoder(OpusDecoder* decoder) : decoder_(decoder) {}
  OpusDecoder* decoder_ = nullptr;
};

// libopus's text for an error code (static storage; nothing is allocated).
const char* opus_error_message(int code);

}  // namespace talvora
