/*
 * Plays audio through an event-driven shared-mode client. Initialisation tries the engine's
 * smallest period first and falls back to a plain converting stream; start() then obtains the
 * render service and event if needed, fills the buffer with silence and starts the engine. While
 * it runs, the caller waits for a period, reads the padding, and gets and releases a buffer.
 * Period events and falling padding both refresh one timestamp, from which a stalled device is
 * recognised.
 */
#include "platform/windows/wasapi_render_stream.h"

#include <algorithm>

#include "platform/windows/stream_format.h"
#include "platform/windows/windows_error.h"

namespace talvora::platform::windows {

WasapiRenderStream::~WasapiRenderStream() {
  if (running_) client_->Stop();
}

// Only at the device's own mix format (the low-latency stream converts nothing), so a refusal
// anywhere leaves the client untouched for the plain stream.
bool WasapiRenderStream::initialize_at_smallest_period(const WAVEFORMATEX& format) {
  ComPtr<IAudioClient3> client;
  if (FAILED(client_->QueryInterface(__uuidof(IAudioClient3), client.put_void()))) return false;
  UINT32 default_period = 0;
  UINT32 fundamental = 0;
  UINT32 smallest = 0;
  UINT32 largest = 0;
  if (FAILED(client->GetSharedModeEnginePeriod(&format, &default_period, &fundamental, &smallest,
                                               &largest))) {
    return false;
  }
  // A smallest period no shorter than the default gains nothing, so the plain stream is used. With
  // a default of 480 frames and a smallest of 128 at 48 kHz, the period drops from 10 ms to about
  // 2.7 ms.
  if (smallest == 0 || smallest >= default_period) return false;
  if (FAILED(client->InitializeSharedAudioStream(AUDCLNT_STREAMFLAGS_EVENTCALLBACK, smallest,
                                                 &format, nullptr))) {
    return false;
  }
  period_frames_ = smallest;
  return true;
}

Status WasapiRenderStream::initialize() {
  const WAVEFORMATEXTENSIBLE extensible = link_stream_format();
  const WAVEFORMATEX& format = reinterpret_cast<const WAVEFORMATEX&>(extensible);
  if (!initialize_at_smallest_period(format)) {
    const HRESULT result =
        client_->Initialize(AUDCLNT_SHAREMODE_SHARED, kRenderStreamFlags, 0, 0, &format, nullptr);
    if (FAILED(result)) return hresult_error(result);
    REFERENCE_TIME default_period = 0;  // in 100 ns units
    if (SUCCEEDED(client_->GetDevicePeriod(&default_period, nullptr)) && default_period > 0) {
      // Converts 100 ns units to frames: a period of 100000 units (10 ms) * 48000 / 10000000 = 480
      // frames.
      period_frames_ = static_cast<std::uint32_t>(default_period * kSampleRate / 10'000'000);
    }
  }
  UINT32 frames = 0;
  const bool believed =
      SUCCEEDED(client_->GetBufferSize(&frames)) && frames > 0 && frames <= kLargestBufferFrames;
  // A failed query, zero or an implausibly large size is replaced by the fallback, so later
  // arithmetic has a bounded, non-zero size.
  buffer_frames_ = believed ? frames : kFallbackBufferFrames;
  REFERENCE_TIME latency = 0;  // in 100 ns units
  if (SUCCEEDED(client_->GetStreamLatency(&latency)) && latency > 0) {
    latency_ = std::chrono::nanoseconds(latency * 100);
  }
  // An audio client can be initialised only once; this flag keeps prepare_render_client() from
  // doing it again.
  initialized_ = true;
  return {};
}

Status WasapiRenderStream::prepare_render_client() {
  if (render_) return {};
  if (!initialized_) {
    if (auto initialized = initialize(); !initialized) return initialized;
  }
  HRESULT result = client_->GetService(__uuidof(IAudioRenderClient), render_.put_void());
  if (FAILED(result)) return hresult_error(result);
  auto event = EventHandle::create_auto_reset();
  if (!event) return event.error();
  period_ = std::move(event).value();
  result = client_->SetEventHandle(period_.get());
  if (FAILED(result)) return hresult_error(result);
  return {};
}

Status WasapiRenderStream::prefill_silence() {
  UINT32 padding = 0;
  HRESULT result = client_->GetCurrentPadding(&padding);
  if (FAILED(result)) return hresult_error(result);
  // A restarted stream may still hold frames, so only the free part is filled: with a buffer of
  // 960 and a padding of 480, 480 frames are written. The min keeps the unsigned subtraction from
  // wrapping if the padding exceeds the assumed size.
  const UINT32 frames = buffer_frames_ - std::min<UINT32>(padding, buffer_frames_);
  if (frames == 0) return {};
  BYTE* data = nullptr;
  result = render_->GetBuffer(frames, &data);
  if (FAILED(result)) return hresult_error(result);
  // The flag makes the engine treat the frames as silence, so the buffer need not be written.
  result = render_->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT);
  if (FAILED(result)) return hresult_error(result);
  return {};
}

Status WasapiRenderStream::start() {
  if (auto prepared = prepare_render_client(); !prepared) return prepared;
  // Filled before Start, so the engine has something to play until the caller's first write.
  if (auto filled = prefill_silence(); !filled) return filled;
  const HRESULT result = client_->Start();
  if (FAILED(result)) return hresult_error(result);
  // The stall limit counts from the start, not from an earlier run.
  alive_at_ = std::chrono::steady_clock::now();
  running_ = true;
  return {};
}

Status WasapiRenderStream::stop() {
  running_ = false;
  const HRESULT result = client_->Stop();
  if (FAILED(result)) return hresult_error(result);
  return {};
}

// Returns true for a period event, false for a timeout on a device that still seems alive, and an
// error if the wait or the padding query fails or the device has stalled.
Result<bool> WasapiRenderStream::wait_for_period(std::chrono::milliseconds timeout) {
  auto signalled = period_.wait(static_cast<DWORD>(timeout.count()));
  if (!signalled) return signalled;
  const auto now = std::chrono::steady_clock::now();
  if (*signalled) {
    alive_at_ = now;
    return true;
  }
  // No event: the engine still runs if it took frames since the last look.
  auto padding = padding_frames();
  if (!padding) return padding.error();
  // `now` was taken before the padding was read. If that read has just refreshed alive_at_, the
  // difference is zero or negative and stays below the limit.
  if (now - alive_at_ >= kStallLimit)
    return hresult_error(static_cast<HRESULT>(kDeviceInvalidated));
  return false;
}

Result<std::uint32_t> WasapiRenderStream::padding_frames() {
  UINT32 padding = 0;
  // A vanished endpoint answers AUDCLNT_E_DEVICE_INVALIDATED, marked on the error.
  const HRESULT result = client_->GetCurrentPadding(&padding);
  if (FAILED(result)) return hresult_error(result);
  // Writing raises the padding and only playback lowers it, so a drop since the last look shows
  // that the engine is consuming frames.
  if (padding < last_padding_) alive_at_ = std::chrono::steady_clock::now();
  last_padding_ = padding;
  return std::uint32_t{padding};
}

// A successful call must be followed by release_buffer() before the next one, and the pointer is
// valid only until then.
Result<float*> WasapiRenderStream::get_buffer(std::uint32_t frames) {
  if (!render_) return Error{"render stream not started"};
  BYTE* data = nullptr;
  const HRESULT result = render_->GetBuffer(frames, &data);
  if (FAILED(result)) return hresult_error(result);
  return reinterpret_cast<float*>(data);
}

Status WasapiRenderStream::release_buffer(std::uint32_t frames, bool silent) {
  if (!render_) return Error{"render stream not started"};
  const HRESULT result = render_->ReleaseBuffer(frames, silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
  if (FAILED(result)) return hresult_error(result);
  return {};
}

}  // namespace talvora::platform::windows
