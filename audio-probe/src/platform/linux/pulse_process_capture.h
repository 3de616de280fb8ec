// Capture of what one process tree plays. Every playback stream (sink input) whose client reports
// a process id in the tree gets a record stream on its sink's monitor, restricted to that one
// sink input (pa_stream_set_monitor_stream); the streams' audio is mixed into 10 ms blocks of
// 48 kHz stereo float. Sink-input events make streams that appear later, or move to another
// sink, join the capture while it runs.
//
// Threads: the PulseAudio loop thread runs every callback and the mixer, and is the producer of
// a lock-free block ring; the capturing thread is its consumer. Both only touch buffers made
// when the capture was opened.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_system.h"
#include "platform/linux/event_signal.h"
#include "platform/linux/pulse_connection.h"

namespace talvora::platform {

class PulseProcessCapture : public ProcessCapture {
 public:
  static constexpr std::uint32_t kBlockFrames = 480;

  static Result<std::unique_ptr<PulseProcessCapture>> open(std::uint32_t process_id);
  ~PulseProcessCapture() override;

  Status start() override;
  Status stop() override;
  Result<bool> wait_for_packet(std::chrono::milliseconds timeout) override;
  Result<CapturePacket> next_packet() override;
  Status release_packet(std::uint32_t frames) override;
  // Packets are single mixed blocks; this leaves the consumer ample room.
  Result<std::uint32_t> buffer_frames() const override { return kReportedBufferFrames; }

  // Playback streams currently captured (for diagnostics and tests).
  int attached_streams() const { return attached_.load(std::memory_order_relaxed); }
  // Blocks lost because the consumer fell behind.
  std::uint64_t dropped_blocks() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kMaxStreams = 16;
  static constexpr std::size_t kSourceFrames = 9600;  // 200 ms per captured stream
  static constexpr std::size_t kRingBlocks = 32;      // 320 ms for the consumer
  static constexpr std::uint32_t kReportedBufferFrames = 4800;

  struct Source {
    PulseProcessCapture* owner = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t sink_input = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    bool failed = false;
    std::vector<float> samples;  // interleaved, kSourceFrames frames
    std::size_t frames = 0;      // frames waiting to be mixed
    timespec last_data{};
  };
  struct Candidate {
    std::uint32_t sink_input;
    std::uint32_t sink;
  };
  struct SinkMonitor {
    std::uint32_t sink;
    std::string monitor_source;
  };

  PulseProcessCapture() = default;

  static void on_subscription(pa_context* context, pa_subscription_event_type_t type,
                              std::uint32_t index, void* userdata);
  static void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
  static void on_sink_input(pa_context* context, const pa_sink_input_info* info, int eol,
                            void* userdata);
  static void on_source_state(pa_stream* stream, void* userdata);
  static void on_source_read(pa_stream* stream, std::size_t bytes, void* userdata);

  // Loop thread: refresh the set of captured streams from the server's sink inputs.
  void request_sync();
  void finish_sync();
  void attach(const Candidate& candidate, const std::string& monitor_source);
  void detach(Source& source);
  void mix();

  std::uint32_t process_id_ = 0;
  std::size_t fragment_bytes_ = 0;  // a record stream is read once this much waits
  std::unique_ptr<PulseConnection> connection_;
  EventSignal packet_ready_;
  std::array<Source, kMaxStreams> sources_;
  std::vector<float> mix_;                 // kRingBlocks blocks of kBlockFrames frames
  std::atomic<std::size_t> ring_head_{0};  // written by the loop thread
  std::atomic<std::size_t> ring_tail_{0};  // written by the consumer
  std::atomic<bool> capturing_{false};
  std::atomic<int> attached_{0};
  std::atomic<std::uint64_t> dropped_{0};

  // Sync state, touched only on the loop thread (or under the loop lock).
  bool sync_running_ = false;
  bool sync_again_ = false;
  bool closing_ = false;
  std::vector<SinkMonitor> sinks_;
  std::vector<Candidate> candidates_;
};

}  // namespace talvora::platform
