// The broadcast's encoders: Ogg Opus (libopusenc) and MP3 (LAME), both fed interleaved stereo
// float at 48 kHz and appending the encoded bytes to a buffer the caller sends. Each connection
// gets an encoder of its own, so that every listener's stream starts with its headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace talvora::broadcast {

enum class StreamFormat { ogg_opus, mp3 };

// "opus" or "mp3".
std::optional<StreamFormat> parse_format(std::string_view text);
const char* format_name(StreamFormat format);

class StreamEncoder {
 public:
  virtual ~StreamEncoder() = default;
  // Appends what `frames` frames encode to (the encoders keep back part of a frame).
  virtual Result<void> encode(const float* interleaved, std::uint32_t frames, std::string& out) = 0;
  // Appends the rest and the stream's end.
  virtual Result<void> finish(std::string& out) = 0;
};

struct EncoderSettings {
  StreamFormat format = StreamFormat::ogg_opus;
  std::uint32_t bitrate_kbps = 128;
  std::uint32_t rate = 48000;
  std::string title;   // the stream's own tags (Ogg): what is playing
  std::string artist;  // the stream's name
};

// Bitrates the formats take: 32 to 320 kbit/s.
inline constexpr std::uint32_t kLeastBitrate = 32;
inline constexpr std::uint32_t kMostBitrate = 320;

Result<std::unique_ptr<StreamEncoder>> make_encoder(const EncoderSettings& settings);

}  // namespace talvora::broadcast
