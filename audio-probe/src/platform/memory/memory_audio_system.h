// An audio stack in memory for tests and demos: virtual output endpoints that "play" into a
// recording, and per-process loopback capture of signals that virtual processes "play". Time runs
// in 10 ms engine periods on a MemoryClock (real time or moved by the test); nothing runs in the
// background, every call brings the virtual devices up to the clock's present.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_system.h"
#include "platform/memory/memory_clock.h"
#include "platform/memory/memory_process_list.h"

namespace talvora::platform {

inline constexpr std::uint32_t kMemoryPeriodFrames = 480;  // 10 ms
inline constexpr long kDeviceInvalidatedCode = 0x88890004L;

// Writes `frames` interleaved stereo frames of a process's output, starting at frame
// `first_frame` of its own timeline (frame 0 is when play() was called). Runs under the backend's
// lock on the capturing thread: keep it quick and free of allocation.
using MemorySignal =
    std::function<void(std::uint64_t first_frame, float* out, std::uint32_t frames)>;

struct MemoryEndpointOptions {
  std::uint32_t buffer_frames = 960;  // 20 ms endpoint buffer
  std::uint32_t record_seconds = 30;  // how much of what it plays is kept for reading
  // What endpoint_format answers; none: it fails.
  std::optional<EndpointFormat> mix_format = EndpointFormat{kSampleRate, kChannels, 32, true};
};

// One write into an endpoint's buffer: the played-frame index of its first frame, and when.
struct MemoryWrite {
  std::uint64_t first_frame = 0;
  MemoryClock::time_point at{};
};

class MemoryAudioSystem : public AudioSystem {
 public:
  MemoryAudioSystem(std::shared_ptr<MemoryClock> clock,
                    std::shared_ptr<MemoryProcessList> processes);
  ~MemoryAudioSystem() override;

  Status initialize_thread() override;
  Result<std::vector<OutputEndpoint>> list_output_endpoints() override;
  Result<std::unique_ptr<RenderStream>> open_render_stream(const OutputEndpoint& endpoint) override;
  Result<std::unique_ptr<ProcessCapture>> open_process_capture(std::uint32_t process_id) override;
  Result<EndpointFormat> endpoint_format(const OutputEndpoint& endpoint) override;

  // --- Test controls -------------------------------------------------------------------------
  // Adds an active endpoint at the end of the list; returns its id. No name: reading it fails.
  std::string add_endpoint(std::optional<std::string> friendly_name,
                           MemoryEndpointOptions options = {});
  // Unplugs an endpoint: it leaves the list and its open streams report the device invalidated.
  void remove_endpoint(const std::string& id);
  // What the endpoint has played so far (interleaved stereo), from its latest stream's start.
  std::vector<float> played(const std::string& id) const;
  std::uint64_t played_frames(const std::string& id) const;
  // When the endpoint's latest stream started; its recorded frame m sounds at
  // started + 10 ms + m / 48 kHz (the device takes one period from its buffer at each period end).
  std::optional<MemoryClock::time_point> render_started_at(const std::string& id) const;
  // The write into the endpoint's buffer that brought the frame it played as its frame `frame`
  // (counted from its latest stream's start).
  std::optional<MemoryWrite> write_of(const std::string& id, std::uint64_t frame) const;
  // The next `count` get_buffer calls on the endpoint's streams fail.
  void fail_render_buffers(const std::string& id, int count);

  // The process starts playing `signal` now (its frame 0); captures of it or of an ancestor
  // receive it, paced by the clock.
  void play(std::uint32_t pid, MemorySignal signal);
  void stop_playing(std::uint32_t pid);
  std::optional<MemoryClock::time_point> play_started_at(std::uint32_t pid) const;
  // Size of the packets paced captures deliver (default 480 frames, one period).
  void set_capture_packet_frames(std::uint32_t frames);
  // Queues one packet, delivered before any paced audio, to every capture of `pid`'s tree.
  void push_capture_packet(std::uint32_t pid, std::vector<float> interleaved);
  // The next `count` next_packet calls of any capture fail.
  void fail_capture_packets(int count);
  // Makes initialize_thread fail (the component model refusing a thread).
  void set_initialize_thread_fails(bool fails);
  // Makes opening captures or render streams fail with the given text.
  void set_open_failure(std::optional<std::string> text);

  int open_streams() const;
  const std::shared_ptr<MemoryClock>& clock() const { return clock_; }

  struct Shared;

 private:
  std::shared_ptr<MemoryClock> clock_;
  std::shared_ptr<MemoryProcessList> processes_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace talvora::platform
