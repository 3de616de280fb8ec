// A playback stream on one sink. PA_STREAM_DONT_MOVE keeps the server from moving it elsewhere
// when the sink goes away: the stream fails instead, which is reported as a lost device.
//
// Used by the one thread that opened it: its waits run the stream's own connection, so a period
// costs that thread one wake-up, when the server asks for data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/audio_system.h"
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
  // The sink's own latency (and the transport's, for a remote server), read once as playback
  // starts: what a frame takes from leaving this stream's buffer to sounding.
  std::chrono::nanoseconds output_latency() const override { return latency_; }

 private:
  PulseRenderStream() = default;
  static void on_state(pa_stream* stream, void* userdata);
  static void on_write(pa_stream* stream, std::size_t bytes, void* userdata);
  Error lost_error() const;
  Status set_corked(bool corked);
  void read_latency();

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::uint32_t buffer_frames_ = 0;
  std::vector<float> frames_;  // the region get_buffer hands out
  bool requested_ = false;     // the server asked for data since the last period
  // Between two requests the server also says when it is done with a written buffer; the
  // render thread sleeps through that and wakes once per request.
  WakePlan plan_{10'000'000};  // the 10 ms period the stream asks for
  bool lost_ = false;
  int lost_code_ = PA_ERR_KILLED;
  std::chrono::nanoseconds latency_{0};
};

}  // namespace talvora::platform
