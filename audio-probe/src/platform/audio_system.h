// The platform's audio stack as the engine sees it: output endpoints, shared-mode render
// streams and per-process loopback capture, all 48 kHz stereo 32-bit float, interleaved.
//
// Threading: an AudioSystem may be called from any thread; each stream object is used by the one
// thread that opened it. Every thread that uses audio devices holds an AudioThreadScope
// (initialize_thread() on entry, finish_thread() on exit) for as long as it does.
// Every failure is an Error carrying the platform's code; a vanished endpoint sets
// Error::device_invalidated.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace talvora::platform {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;

// The format an endpoint's shared-mode mix runs at, as the platform states it; our streams are
// converted to it by the platform.
struct EndpointFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t bits_per_sample = 0;
  bool floating_point = false;
};

struct OutputEndpoint {
  std::string id;                            // backend's stable identifier
  std::optional<std::string> friendly_name;  // none when the name could not be read
};

// A shared-mode, event-driven render stream on one endpoint.
class RenderStream {
 public:
  virtual ~RenderStream() = default;
  // Size of the endpoint buffer in frames.
  virtual std::uint32_t buffer_frames() const = 0;
  // Sets up the shared-mode stream, for backends that separate this from opening the endpoint
  // (so that callers can tell the two failures apart); a no-op by default.
  virtual Status initialize() { return {}; }
  virtual Status start() = 0;
  virtual Status stop() = 0;
  // Waits for the period event; true when it was signalled, false when the time ran out, an error
  // marked device_invalidated when the endpoint is found gone (a stream that went quiet).
  virtual Result<bool> wait_for_period(std::chrono::milliseconds timeout) = 0;
  // Frames queued and not yet played.
  virtual Result<std::uint32_t> padding_frames() = 0;
  // A writable region of `frames` interleaved stereo frames, valid until release_buffer.
  virtual Result<float*> get_buffer(std::uint32_t frames) = 0;
  // Hands the region back; `silent` plays silence whatever it holds.
  virtual Status release_buffer(std::uint32_t frames, bool silent) = 0;
  // The audio engine's period the stream runs at, in frames; zero when the platform cannot tell.
  // Valid once initialized.
  virtual std::uint32_t period_frames() const { return 0; }
  // How long a frame takes from leaving the buffer to sounding (the audio engine's period and
  // the device's own delay); zero when the platform cannot tell. Valid once started.
  virtual std::chrono::nanoseconds output_latency() const { return {}; }
};

struct CapturePacket {
  const float* data = nullptr;  // interleaved stereo frames; null when `silent`
  std::uint32_t frames = 0;     // 0: nothing pending
  bool silent = false;          // the platform marked the packet as silence
};

// Loopback capture of what one process and its children play.
class ProcessCapture {
 public:
  virtual ~ProcessCapture() = default;
  virtual Status start() = 0;
  virtual Status stop() = 0;
  // Waits for captured audio; true when some is ready, false when the time ran out.
  virtual Result<bool> wait_for_packet(std::chrono::milliseconds timeout) = 0;
  // The next pending packet (frames == 0 when none); valid until release_packet.
  virtual Result<CapturePacket> next_packet() = 0;
  virtual Status release_packet(std::uint32_t frames) = 0;
  // Size of the capture buffer in frames; an error when the platform cannot tell (callers then
  // assume 4800). Packets never exceed it.
  virtual Result<std::uint32_t> buffer_frames() const {
    return Error{"capture buffer size not available"};
  }
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Per-thread set-up (the component model on Windows); a no-op where none is needed.
  virtual Status initialize_thread() = 0;
  // Undoes one successful initialize_thread() of the calling thread; a no-op by default.
  virtual void finish_thread() {}
  // The active output endpoints, in one stable order shared by every caller.
  virtual Result<std::vector<OutputEndpoint>> list_output_endpoints() = 0;
  virtual Result<std::unique_ptr<RenderStream>> open_render_stream(
      const OutputEndpoint& endpoint) = 0;
  virtual Result<std::unique_ptr<ProcessCapture>> open_process_capture(
      std::uint32_t process_id) = 0;
  // The endpoint's own mix format, for reports; an error where the platform cannot tell.
  virtual Result<EndpointFormat> endpoint_format(const OutputEndpoint&) {
    return Error{"format not available"};
  }
};

}  // namespace talvora::platform
