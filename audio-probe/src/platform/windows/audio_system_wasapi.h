// The audio stack of Windows through Core Audio: output endpoints from the MMDevice API (active
// render endpoints in the enumerator's collection order; the id is the endpoint id, the friendly
// name PKEY_Device_FriendlyName), shared-mode event-driven WASAPI render streams, and process
// loopback capture (Windows 10 2004 and later).
//
// Every thread that calls it must hold an AudioThreadScope: the MMDevice API and WASAPI are used
// from the multithreaded apartment.
#pragma once

#include "platform/audio_system.h"
#include "platform/windows/core_audio_entry.h"

namespace talvora::platform {

class AudioSystemWasapi : public AudioSystem {
 public:
  explicit AudioSystemWasapi(windows::CoreAudioEntry entry = {}) : entry_(entry) {}

  // CoInitializeEx for the multithreaded apartment. A thread already in it succeeds (and must
  // finish as often); a thread in a single-threaded apartment fails.
  Status initialize_thread() override;
  // CoUninitialize, once for each initialize_thread() that succeeded.
  void finish_thread() override;
  Result<std::vector<OutputEndpoint>> list_output_endpoints() override;
  Result<std::unique_ptr<RenderStream>> open_render_stream(const OutputEndpoint& endpoint) override;
  // Below build 19041 fails with needs_windows_2004_text, and with activation_timed_out_text when
  // the system does not complete the activation within the entry's limit.
  Result<std::unique_ptr<ProcessCapture>> open_process_capture(std::uint32_t process_id) override;
  // The endpoint's mix format (endpoint_mix_format.cpp).
  Result<EndpointFormat> endpoint_format(const OutputEndpoint& endpoint) override;

 private:
  windows::CoreAudioEntry entry_;
};

}  // namespace talvora::platform
