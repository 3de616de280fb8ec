// A playback stream on one sink. PA_STREAM_DONT_MOVE keeps the server from moving it elsewhere
// when the sink goes away: the stream fails instead, which is reported as a lost device.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_system.h"
#include "platform/linux/event_signal.h"
#include "platform/linux/pulse_connection.h"

namespace talvora::platform {

class PulseRenderStream : public RenderStream {
 public:
  static Result<std::unique_ptr<PulseRenderStream>> open(const std::string& sink_name);
  ~PulseRenderStream() override;

  std::uint32_t buffer_frames() const override { return buffer_frames_; }
  Status start() override;
  Status stop() override;
  Result<bool> wait_for_period(std::chrono::milliseconds timeout) override;
  Result<std::uint32_t> padding_frames() override;
  Result<float*> get_buffer(std::uint32_t frames) override;
  Status release_buffer(std::uint32_t frames, bool silent) override;

 private:
  PulseRenderStream() = default;
  static void on_state(pa_stream* stream, void* userdata);
  static void on_write(pa_stream* stream, std::size_t bytes, void* userdata);
  Error lost_error() const;
  Status set_corked(bool corked);

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  EventSignal period_;
  std::uint32_t buffer_frames_ = 0;
  std::vector<float> frames_;  // the region get_buffer hands out
  std::atomic<bool> lost_{false};
  std::atomic<int> lost_code_{PA_ERR_KILLED};
};

}  // namespace talvora::platform
