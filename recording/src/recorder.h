// Records what this DJ hears: their own captured audio and the partner's audio as it was played,
// laid on one timeline and written as one FLAC stereo mix.
//
// The audio threads call offer(), which copies a block into a lock-free ring or, when the writer
// has fallen behind, drops it whole and counts it: it never waits. A writer thread of the
// recorder's own drains the rings every 50 ms, places and sums the blocks, encodes what no block
// can reach any more (half a second behind) and flushes the file every second. A failed write
// (a full disk, a folder gone) ends the recording with its error; the session is not touched. A
// recording bound to a session's liveness flag ends, and its file is finished, once the flag
// clears (the session stopped, its device was lost).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio_tap.h"
#include "result.h"
#include "set_feed.h"
#include "timeline_mixer.h"

namespace talvora::recording {

class FlacFile;

struct RecorderOptions {
  std::uint32_t ring_slots = 256;  // per source: 2.5 s of 10 ms blocks
  std::chrono::milliseconds writer_period{50};
  double horizon_seconds = 0.5;  // how long a place stays open for a late block
  double flush_seconds = 1.0;
  double rate = 48000;
};

struct RecordingStatus {
  bool recording = false;
  std::filesystem::path path;  // of the running or the last recording
  double seconds = 0;          // written so far
  std::uint64_t dropped_blocks = 0;
  std::optional<Error> error;  // why the last recording ended on its own
};

class Recorder {
 public:
  explicit Recorder(RecorderOptions options = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // From an audio thread: `frames` interleaved stereo frames (null: silence) whose first frame
  // was captured, or sounds, at `at_ns` on the steady clock. Does nothing unless recording.
  void offer(Source source, const float* interleaved, std::uint32_t frames, std::int64_t at_ns);
  // The same, as a tap an audio thread holds; it keeps the recorder alive.
  static std::shared_ptr<AudioTap> tap(std::shared_ptr<Recorder> recorder, Source source);

  // Creates `path` (which must not exist) and starts recording what is offered from `now_ns` on,
  // until stop() or, when given, until `while_set` clears.
  Result<void> start(const std::filesystem::path& path, std::int64_t now_ns,
                     std::shared_ptr<const std::atomic<bool>> while_set = nullptr);
  // Writes what is left and closes the file. Fine when nothing is recording.
  Result<void> stop();

  RecordingStatus status() const;

 private:
  void write_loop();
  void end_with(Error error);
  void close_status(std::optional<Error> error);  // with mutex_ held
  Result<void> write_until(std::int64_t frame);

  RecorderOptions options_;
  SetFeed feed_;

  // The writer's own; set up by start() before the thread runs.
  std::unique_ptr<FlacFile> file_;
  std::unique_ptr<TimelineMixer> mixer_;
  std::unique_ptr<float[]> out_;
  std::int64_t origin_ns_ = 0;
  std::uint64_t dropped_at_start_ = 0;
  std::shared_ptr<const std::atomic<bool>> while_set_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  RecordingStatus status_;
  std::thread writer_;
};

}  // namespace talvora::recording
