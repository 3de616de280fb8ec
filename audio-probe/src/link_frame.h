// The link's unit of audio: one Opus frame of 10 ms at 48 kHz, stereo, 32-bit float.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvora {

inline constexpr std::uint32_t kLinkSampleRate = 48000;
inline constexpr std::uint32_t kLinkChannels = 2;
// Frames (samples per channel) in one link frame.
inline constexpr std::size_t kLinkFrameFrames = 480;
// Interleaved values in one link frame.
inline constexpr std::size_t kLinkFrameValues = kLinkFrameFrames * kLinkChannels;

}  // namespace talvora
