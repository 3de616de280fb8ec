#include "platform/linux/pulse_render_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/audio_thread_name.h"

namespace talvora::platform {

namespace {
constexpr std::chrono::milliseconds kServerTimeout{5000};
// Two periods of 10 ms: the server asks for one period at a time, like a shared-mode endpoint.
constexpr pa_usec_t kTargetLatency = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPeriod = 10 * PA_USEC_PER_MSEC;
constexpr std::size_t kFrameBytes = sizeof(float) * kChannels;
// Room for whatever the server grants beyond the target.
constexpr std::uint32_t kMinimumRegionFrames = 9600;

pa_sample_spec stream_format() {
  return pa_sample_spec{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
}
}  // namespace

Result<std::unique_ptr<PulseRenderStream>> PulseRenderStream::open(const std::string& sink_name) {
  name_audio_thread("audio render");
  auto connection = PulseConnection::open("Talvora render", kServerTimeout);
  if (!connection) return connection.error();
  std::unique_ptr<PulseRenderStream> render(new PulseRenderStream());
  render->connection_ = std::move(connection.value());
  PulseConnection& pulse = *render->connection_;

  const pa_sample_spec format = stream_format();
  pa_channel_map map{};
  pa_channel_map_init_stereo(&map);
  render->stream_ = pa_stream_new(pulse.context(), "Partner", &format, &map);
  if (render->stream_ == nullptr) return pulse.error("PulseAudio: stream");
  pa_stream_set_state_callback(render->stream_, on_state, render.get());
  pa_stream_set_write_callback(render->stream_, on_write, render.get());

  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &format));
  // No pre-buffering: playback runs from the uncork on and never stops on an underrun; the
  // render loop keeps the buffer topped up with silence when it has nothing else.
  attributes.prebuf = 0;
  // Asked for in whole periods: the default quarter-buffer steps wake the render thread more
  // than twice as often for no gain in safety.
  attributes.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kPeriod, &format));
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  // No timing updates: nothing here reads the stream's clock, and each update is a round trip
  // to the server that wakes this thread.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(render->stream_, sink_name.c_str(), &attributes, flags, nullptr,
                                 nullptr) < 0) {
    return pulse.error("PulseAudio: playback on '" + sink_name + "'");
  }
  pa_stream* stream = render->stream_;
  const bool settled = pulse.run_until(
      [stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      kServerTimeout);
  if (!settled) return PulseConnection::error_from_code("PulseAudio: playback", PA_ERR_TIMEOUT);
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return pulse.error("PulseAudio: playback on '" + sink_name + "'");
  }
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream);
  render->buffer_frames_ = static_cast<std::uint32_t>(granted->tlength / kFrameBytes);
  render->frames_.assign(
      static_cast<std::size_t>(std::max(render->buffer_frames_, kMinimumRegionFrames)) * kChannels,
      0.0f);
  render->lost_ = false;
  return render;
}

PulseRenderStream::~PulseRenderStream() {
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
}

void PulseRenderStream::on_state(pa_stream* stream, void* userdata) {
  auto* render = static_cast<PulseRenderStream*>(userdata);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    render->lost_code_ = pa_context_errno(pa_stream_get_context(stream));
    render->lost_ = true;
  }
}

void PulseRenderStream::on_write(pa_stream*, std::size_t, void* userdata) {
  static_cast<PulseRenderStream*>(userdata)->requested_ = true;
}

Error PulseRenderStream::lost_error() const {
  Error error = PulseConnection::error_from_code(
      "PulseAudio: output device gone (DEVICE_INVALIDATED)", lost_code_);
  error.device_invalidated = true;
  return error;
}

Status PulseRenderStream::set_corked(bool corked) {
  pa_operation* operation = pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr);
  if (operation == nullptr) return connection_->error("PulseAudio: cork");
  pa_operation_unref(operation);
  connection_->dispatch_pending();  // send it now rather than at the next wait
  return {};
}

Status PulseRenderStream::start() {
  if (auto uncorked = set_corked(false); !uncorked) return uncorked;
  read_latency();
  return {};
}

// The latency the sink runs at for this stream (the server sets it from the stream's request),
// read once the stream runs: a sink that was suspended reports none before. The loop itself asks
// for nothing, since each question is a round trip to the server that wakes the render thread.
void PulseRenderStream::read_latency() {
  struct Answer {
    bool done = false;
    pa_usec_t latency = 0;
  } answer;
  pa_operation* operation = pa_context_get_sink_info_by_index(
      connection_->context(), pa_stream_get_device_index(stream_),
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* answer = static_cast<Answer*>(userdata);
        if (eol != 0 || info == nullptr) {
          answer->done = true;
          return;
        }
        answer->latency = info->configured_latency;
      },
      &answer);
  if (operation == nullptr) return;
  const bool answered = connection_->run_until([&answer] { return answer.done; }, kServerTimeout);
  pa_operation_unref(operation);
  if (answered) latency_ = std::chrono::microseconds(answer.latency);
}

Status PulseRenderStream::stop() {
  return set_corked(true);
}

Result<bool> PulseRenderStream::wait_for_period(std::chrono::milliseconds timeout) {
  if (!connection_->wait_planned([this] { return requested_ || lost_; }, plan_, timeout)) {
    return false;
  }
  requested_ = false;
  return true;
}

Result<std::uint32_t> PulseRenderStream::padding_frames() {
  if (lost_) return lost_error();
  const std::size_t writable = pa_stream_writable_size(stream_);
  if (writable == static_cast<std::size_t>(-1)) {
    // The stream or the connection failed between two periods.
    return lost_error();
  }
  const auto free_frames =
      static_cast<std::uint32_t>(std::min<std::size_t>(writable / kFrameBytes, buffer_frames_));
  return buffer_frames_ - free_frames;
}

Result<float*> PulseRenderStream::get_buffer(std::uint32_t frames) {
  if (static_cast<std::size_t>(frames) * kChannels > frames_.size()) {
    return Error{"PulseAudio: render region of " + std::to_string(frames) + " frames too large"};
  }
  return frames_.data();
}

Status PulseRenderStream::release_buffer(std::uint32_t frames, bool silent) {
  if (frames == 0) return {};
  const std::size_t bytes = static_cast<std::size_t>(frames) * kFrameBytes;
  if (silent) std::memset(frames_.data(), 0, bytes);
  if (lost_) return lost_error();
  // libpulse copies the region into its shared memory pool.
  if (pa_stream_write(stream_, frames_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    return connection_->error("PulseAudio: write");
  }
  connection_->dispatch_pending();  // hand it to the server now, not at the next wait
  return {};
}

}  // namespace talvora::platform
