// The one stream format of the link on Windows (48 kHz, stereo, 32-bit float, front left and
// right) and the stream flags of the two shared-mode streams. Automatic conversion lets the audio
// engine convert to and from each device's own mix format, so the engine never resamples.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <audioclient.h>

namespace talvora::platform::windows {

inline constexpr DWORD kRenderStreamFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                            AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                            AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
inline constexpr DWORD kLoopbackStreamFlags = kRenderStreamFlags | AUDCLNT_STREAMFLAGS_LOOPBACK;
static_assert(kLoopbackStreamFlags == 0x88060000);

WAVEFORMATEXTENSIBLE link_stream_format();

}  // namespace talvora::platform::windows
