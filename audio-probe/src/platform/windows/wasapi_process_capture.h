// Loopback capture on an already activated IAudioClient (process loopback in the product; any
// client that supports the calls in tests): shared mode, event-driven, at the link's format.
//
// Used by the one thread that opened it. Packets are handed out as the capture client delivers
// them, without copying.
#pragma once

#include <windows.h>
// The Core Audio headers need windows.h first.
#include <audioclient.h>

#include <memory>
#include <optional>

#include "platform/audio_system.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/event_handle.h"

namespace talvora::platform::windows {

class WasapiProcessCapture : public ProcessCapture {
 public:
  // Initialize (loopback stream flags), the period event, the capture client and the buffer
  // size, in that order; the first failure is the result.
  static Result<std::unique_ptr<WasapiProcessCapture>> open(ComPtr<IAudioClient> client);
  ~WasapiProcessCapture() override;

  Status start() override;
  Status stop() override;
  Result<bool> wait_for_packet(std::chrono::milliseconds timeout) override;
  Result<CapturePacket> next_packet() override;
  Status release_packet(std::uint32_t frames) override;
  Result<std::uint32_t> buffer_frames() const override;

 private:
  WasapiProcessCapture() = default;

  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  EventHandle packet_ready_;
  std::optional<std::uint32_t> buffer_frames_;
  HRESULT buffer_size_failure_ = S_OK;
  bool holding_packet_ = false;  // GetBuffer handed out a packet that is not released yet
  bool running_ = false;
};

}  // namespace talvora::platform::windows
