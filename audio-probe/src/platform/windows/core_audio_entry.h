// Where the Windows audio backend enters the system outside the interfaces it is handed: the
// process-loopback activation, the render endpoints and the system's build number. Tests replace
// these with scripted ones so that the backend itself runs against answers the system gives only
// on real machines.
//
// Plain function pointers, called only while a stream is opened. The audio loops call none of
// them: they reach the system through the IAudioClient, IAudioCaptureClient and
// IAudioRenderClient they were given, virtual calls that tests answer with objects of their own.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/audio_system.h"
#include "platform/windows/com_ptr.h"

namespace talvora::platform::windows {

// How long an activation may take before the capture gives up. The system answers within tens of
// milliseconds; an answer that has not come in 2 s is not coming, and the TX thread, which
// activates, must get back to its keep-alives (a ping every 2 s) and to a stop.
inline constexpr std::chrono::milliseconds kActivationLimit{2000};

// The system's build number as the kernel reports it (os_version()); 0 when it cannot be read.
std::uint32_t windows_build_number();

// The active render endpoints through the MMDevice API, in the enumerator's order.
Result<std::vector<OutputEndpoint>> list_render_endpoints();

// An IAudioClient activated, not initialised, on the render endpoint with this id.
Result<ComPtr<IAudioClient>> activate_render_endpoint(const wchar_t* id);

struct CoreAudioEntry {
  using ActivateFunction = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*,
                                            IActivateAudioInterfaceCompletionHandler*,
                                            IActivateAudioInterfaceAsyncOperation**);

  ActivateFunction activate_interface = ActivateAudioInterfaceAsync;
  Result<std::vector<OutputEndpoint>> (*list_endpoints)() = list_render_endpoints;
  Result<ComPtr<IAudioClient>> (*activate_endpoint)(const wchar_t* id) = activate_render_endpoint;
  std::uint32_t (*build_number)() = windows_build_number;
  std::chrono::milliseconds activation_limit = kActivationLimit;
};

}  // namespace talvora::platform::windows
