// Capture of what one process tree plays. Every playback stream (sink input) whose client reports
// a process id in the tree gets a record stream on its sink's monitor, restricted to that one
// sink input (pa_stream_set_monitor_stream); the streams' audio is mixed into 10 ms blocks of
// 48 kHz stereo float. Sink-input events make streams that appear later, or move to another
// sink, join the capture while it runs.
//
// Used by the one thread that opened it: its waits run the capture's own connection, so the
// server's callbacks, the mixer and the consumer share that thread and its buffers, and no other
// thread wakes up for the capture.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_system.h"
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
    std::int64_t last_data = 0;  // monotonic nanoseconds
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

  // Refresh the set of captured streams from the server's sink inputs.
  void request_sync();
  void finish_sync();
  void attach(const Candidate& candidate, const std::string& monitor_source);
  void detach(Source& source);
  void mix();
  bool block_ready() const { return ring_head_ != ring_tail_; }

  std::uint32_t process_id_ = 0;
  std::unique_ptr<PulseConnection> connection_;
  std::array<Source, kMaxStreams> sources_;
  std::vector<float> mix_;     // kRingBlocks blocks of kBlockFrames frames
  std::size_t ring_head_ = 0;  // blocks mixed
  std::size_t ring_tail_ = 0;  // blocks handed out and released
  bool capturing_ = false;
  // The server hands a stream's audio over in pieces as the sink renders it; the capture wakes
  // once per block, when the piece that completes it is due.
  WakePlan plan_{std::int64_t{kBlockFrames} * 1'000'000'000 / kSampleRate};
  std::atomic<int> attached_{0};
  std::atomic<std::uint64_t> dropped_{0};

  bool sync_running_ = false;
  bool sync_again_ = false;
  bool closing_ = false;
  std::vector<SinkMonitor> sinks_;
  std::vector<Candidate> candidates_;
};

}  // namespace talvora::platform
