/*
 * Fills in the wave format that the capture and render streams both pass to their audio clients.
 */
#include "platform/windows/stream_format.h"

#include <ks.h>
#include <ksmedia.h>

#include "platform/audio_system.h"

namespace talvora::platform::windows {

WAVEFORMATEXTENSIBLE link_stream_format() {
  constexpr WORD kBitsPerSample = 32;
  // Bytes per frame: 2 channels * 32 bits / 8 = 8, which at 48000 frames a second gives 384000
  // bytes a second below.
  constexpr WORD kBlockAlign = kChannels * kBitsPerSample / 8;
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = kChannels;
  format.Format.nSamplesPerSec = kSampleRate;
  format.Format.nAvgBytesPerSec = kSampleRate * kBlockAlign;
  format.Format.nBlockAlign = kBlockAlign;
  format.Format.wBitsPerSample = kBitsPerSample;
  // Counts only the bytes that follow the basic WAVEFORMATEX, as the extensible tag requires.
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = kBitsPerSample;
  format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return format;
}

}  // namespace talvora::platform::windows
