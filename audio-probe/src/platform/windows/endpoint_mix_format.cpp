// AudioSystemWasapi::endpoint_format: the endpoint's shared-mode mix format (GetMixFormat), apart
// from the rest of the backend because only reports use it.
#include <windows.h>
// The Core Audio headers need windows.h first.
#include <audioclient.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>

#include "platform/windows/audio_system_wasapi.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace talvora::platform {

namespace {

// Owns the block that GetMixFormat allocates, so that every return path frees it; CoTaskMemFree
// ignores a null pointer.
struct CoTaskFormat {
  WAVEFORMATEX* format = nullptr;
  ~CoTaskFormat() { CoTaskMemFree(format); }
};

// The sample type sits in the tag for a plain format but in SubFormat for an extensible one. An
// extensible 48000 Hz stereo format of 32 bits with the float subtype gives {48000, 2, 32, true}.
EndpointFormat from_wave_format(const WAVEFORMATEX& wave) {
  bool floating_point = wave.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  // cbSize counts the bytes after WAVEFORMATEX: 40 - 18 = 22 are needed before the cast may read
  // SubFormat. With fewer, the format is reported as not floating point.
  if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
      wave.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
    const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wave);
    floating_point = IsEqualGUID(extensible.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  }
  return EndpointFormat{wave.nSamplesPerSec, wave.nChannels, wave.wBitsPerSample, floating_point};
}

}  // namespace

// Activates a client of its own directly through the device enumerator, not through entry_. The
// calling thread must have COM initialised.
Result<EndpointFormat> AudioSystemWasapi::endpoint_format(const OutputEndpoint& endpoint) {
  using windows::ComPtr;
  const auto id = windows::to_wide(endpoint.id);
  if (!id) return Error{"String conversion error: endpoint id is not valid UTF-8"};
  ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                    __uuidof(IMMDeviceEnumerator), enumerator.put_void());
  if (FAILED(result)) return windows::hresult_error(result);
  ComPtr<IMMDevice> device;
  result = enumerator->GetDevice(id->c_str(), device.put());
  if (FAILED(result)) return windows::hresult_error(result);
  ComPtr<IAudioClient> client;
  result = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(result)) return windows::hresult_error(result);
  CoTaskFormat mix;
  // The mix format can be asked of a client that was never initialised, so no stream is opened.
  // The fields are copied out before `mix` frees the block.
  result = client->GetMixFormat(&mix.format);
  if (FAILED(result)) return windows::hresult_error(result);
  return from_wave_format(*mix.format);
}

}  // namespace talvora::platform
