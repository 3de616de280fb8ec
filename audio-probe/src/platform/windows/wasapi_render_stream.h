// A shared-mode, event-driven render stream on one endpoint, at the link's format.
//
// initialize() sets the client up and reads its buffer size; start() then adds the render client
// and the period event, so that a failure there reads as the system's own error rather than as a
// failed initialisation. Used by the one thread that opened it.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <audioclient.h>

#include "platform/audio_system.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/event_handle.h"

namespace talvora::platform::windows {

class WasapiRenderStream : public RenderStream {
 public:
  // Assumed when the client cannot tell its buffer size (200 ms).
  static constexpr std::uint32_t kFallbackBufferFrames = 9600;

  // `client` is activated on the endpoint and not yet initialised.
  explicit WasapiRenderStream(ComPtr<IAudioClient> client) : client_(std::move(client)) {}
  ~WasapiRenderStream() override;

  std::uint32_t buffer_frames() const override { return buffer_frames_; }
  Status initialize() override;
  Status start() override;
  Status stop() override;
  Result<bool> wait_for_period(std::chrono::milliseconds timeout) override;
  Result<std::uint32_t> padding_frames() override;
  Result<float*> get_buffer(std::uint32_t frames) override;
  Status release_buffer(std::uint32_t frames, bool silent) override;
  std::chrono::nanoseconds output_latency() const override { return latency_; }

 private:
  Status prepare_render_client();

  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_;
  EventHandle period_;
  std::uint32_t buffer_frames_ = kFallbackBufferFrames;
  std::chrono::nanoseconds latency_{0};
  bool initialized_ = false;
  bool running_ = false;
};

}  // namespace talvora::platform::windows
