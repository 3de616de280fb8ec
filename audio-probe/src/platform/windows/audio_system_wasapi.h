// The audio stack of Windows through Core Audio: output endpoints from the MMDevice API (active
// render endpoints in the enumerator's collection order; the id is the endpoint id, the friendly
// name PKEY_Device_FriendlyName), shared-mode event-driven WASAPI render streams, and process
// loopback capture (Windows 10 2004 and later).
//
// Every thread that calls it must have run initialize_thread(): the MMDevice API and WASAPI are
// used from the multithreaded apartment.
#pragma once

#include "platform/audio_system.h"

namespace talvora::platform {

class AudioSystemWasapi : public AudioSystem {
 public:
  // CoInitializeEx for the multithreaded apartment; never undone. A thread already in it
  // succeeds; a thread in a single-threaded apartment fails.
  Status initialize_thread() override;
  Result<std::vector<OutputEndpoint>> list_output_endpoints() override;
  Result<std::unique_ptr<RenderStream>> open_render_stream(const OutputEndpoint& endpoint) override;
  Result<std::unique_ptr<ProcessCapture>> open_process_capture(std::uint32_t process_id) override;
  // The endpoint's mix format (endpoint_mix_format.cpp).
  Result<EndpointFormat> endpoint_format(const OutputEndpoint& endpoint) override;
};

}  // namespace talvora::platform
