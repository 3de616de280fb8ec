// The audio stack of Linux through the PulseAudio client API (also served by PipeWire's pulse
// server). Output endpoints are the server's sinks: the id is the sink's name, the friendly name
// its description, listed in the order of the sinks' indexes (creation order).
#pragma once

#include "platform/audio_system.h"

namespace talvora::platform {

class AudioSystemPulseAudio : public AudioSystem {
 public:
  Status initialize_thread() override { return {}; }
  Result<std::vector<OutputEndpoint>> list_output_endpoints() override;
  Result<std::unique_ptr<RenderStream>> open_render_stream(const OutputEndpoint& endpoint) override;
  Result<std::unique_ptr<ProcessCapture>> open_process_capture(std::uint32_t process_id) override;
  // The sink's sample spec.
  Result<EndpointFormat> endpoint_format(const OutputEndpoint& endpoint) override;
};

}  // namespace talvora::platform
