/*
 * Captures audio through an event-driven shared-mode client. open() prepares the client, its event
 * and the capture service; after start(), the caller waits on the event, takes a packet with
 * next_packet() and gives it back with release_packet(). A packet's samples stay in the system's
 * buffer, so they must be used before the release.
 */
#include "platform/windows/wasapi_process_capture.h"

#include "platform/windows/stream_format.h"
#include "platform/windows/windows_error.h"

namespace talvora::platform::windows {

Result<std::unique_ptr<WasapiProcessCapture>> WasapiProcessCapture::open(
    ComPtr<IAudioClient> client) {
  std::unique_ptr<WasapiProcessCapture> capture(new WasapiProcessCapture());
  capture->client_ = std::move(client);
  IAudioClient& audio = *capture->client_.get();

  const WAVEFORMATEXTENSIBLE format = link_stream_format();
  // Both durations are 0, which leaves the buffer size and period to the audio engine, as an
  // event-driven shared stream requires.
  HRESULT result = audio.Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackStreamFlags, 0, 0,
                                    reinterpret_cast<const WAVEFORMATEX*>(&format), nullptr);
  if (FAILED(result)) return hresult_error(result);

  auto event = EventHandle::create_auto_reset();
  if (!event) return event.error();
  capture->packet_ready_ = std::move(event).value();
  // A stream initialised for event callbacks cannot start until it has its event handle.
  result = audio.SetEventHandle(capture->packet_ready_.get());
  if (FAILED(result)) return hresult_error(result);

  result = audio.GetService(__uuidof(IAudioCaptureClient), capture->capture_.put_void());
  if (FAILED(result)) return hresult_error(result);

  // Not fatal: the caller sizes its buffer from a default instead.
  UINT32 frames = 0;
  result = audio.GetBufferSize(&frames);
  if (SUCCEEDED(result)) {
    capture->buffer_frames_ = frames;
  } else {
    capture->buffer_size_failure_ = result;
  }
  return capture;
}

WasapiProcessCapture::~WasapiProcessCapture() {
  if (running_) client_->Stop();
}

Status WasapiProcessCapture::start() {
  const HRESULT result = client_->Start();
  if (FAILED(result)) return hresult_error(result);
  running_ = true;
  return {};
}

Status WasapiProcessCapture::stop() {
  // Cleared before the call, so the destructor does not stop the client again even if this stop
  // fails.
  running_ = false;
  const HRESULT result = client_->Stop();
  if (FAILED(result)) return hresult_error(result);
  return {};
}

Result<bool> WasapiProcessCapture::wait_for_packet(std::chrono::milliseconds timeout) {
  return packet_ready_.wait(static_cast<DWORD>(timeout.count()));
}

Result<CapturePacket> WasapiProcessCapture::next_packet() {
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  // AUDCLNT_S_BUFFER_EMPTY is a success without a packet: nothing to release then.
  const HRESULT result = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
  if (FAILED(result)) return hresult_error(result);
  if (result == AUDCLNT_S_BUFFER_EMPTY) return CapturePacket{};
  holding_packet_ = true;
  CapturePacket packet;
  packet.frames = frames;
  packet.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
  // The contents of a silent packet are not meaningful, so the pointer is null and the caller must
  // produce `frames` frames of silence itself.
  packet.data = packet.silent ? nullptr : reinterpret_cast<const float*>(data);
  return packet;
}

Status WasapiProcessCapture::release_packet(std::uint32_t frames) {
  // After an empty result there is nothing to give back, so callers may release without checking.
  // A second release does nothing either.
  if (!holding_packet_) return {};
  holding_packet_ = false;
  const HRESULT result = capture_->ReleaseBuffer(frames);
  if (FAILED(result)) return hresult_error(result);
  return {};
}

Result<std::uint32_t> WasapiProcessCapture::buffer_frames() const {
  if (buffer_frames_) return *buffer_frames_;
  // Reports the failure that open() recorded when it asked for the size.
  return hresult_error(buffer_size_failure_);
}

}  // namespace talvora::platform::windows
