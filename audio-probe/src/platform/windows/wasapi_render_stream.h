// A shared-mode, event-driven render stream on one endpoint, at the link's format.
//
// initialize() sets the client up at the engine's smallest shared-mode period where the client
// (IAudioClient3) and the driver offer one below the default, else as a plain shared-mode stream,
// and reads its buffer size; start() then adds the render client
// and the period event, so that a failure there reads as the system's own error rather than as a
// failed initialisation, and fills the buffer with silence before the stream starts (a stream
// started empty plays a glitch first). Used by the one thread that opened it.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <audioclient.h>

#include <chrono>

#include "platform/audio_system.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/event_handle.h"

namespace talvora::platform::windows {

class WasapiRenderStream : public RenderStream {
 public:
  // Assumed when the client cannot tell its buffer size, or tells one of none or more than
  // kLargestBufferFrames (200 ms).
  static constexpr std::uint32_t kFallbackBufferFrames = 9600;
  // An invalidated stream may stop signalling while its calls still succeed: one that has neither
  // signalled nor taken frames from its buffer for this long is reported lost. Sixteen engine
  // periods; with the render thread's 20 ms waits the loss is known within 200 ms.
  static constexpr std::chrono::milliseconds kStallLimit{160};
  // The largest buffer size believed (1 s): a shared-mode stream asked for the engine's period
  // gets tens of milliseconds, and callers allocate for what this reports.
  static constexpr std::uint32_t kLargestBufferFrames = 48000;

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
  std::uint32_t period_frames() const override { return period_frames_; }

 private:
  bool initialize_at_smallest_period(const WAVEFORMATEX& format);
  Status prepare_render_client();
  Status prefill_silence();

  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_;
  EventHandle period_;
  std::uint32_t buffer_frames_ = kFallbackBufferFrames;
  std::chrono::nanoseconds latency_{0};
  std::uint32_t period_frames_ = 0;
  std::chrono::steady_clock::time_point alive_at_{};  // the last event, or frames taken
  std::uint32_t last_padding_ = 0;
  bool initialized_ = false;
  bool running_ = false;
};

}  // namespace talvora::platform::windows
