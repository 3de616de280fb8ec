/*
 * Runs one recording at a time on a writer thread of its own. Blocks travel from feed_ to mixer_,
 * and finished frames go through out_ to file_. start() sets up these parts before the thread
 * exists; stop(), a cleared while_set_ flag or a failed write ends it, each by way of
 * close_status(). mutex_ guards the status and the stop request, and is not held while encoding.
 */
#include "recorder.h"

#include <algorithm>

#include "flac_file.h"

namespace talvora::recording {
namespace {

constexpr std::uint32_t kOutFrames = 4800;  // encoded at a time

}  // namespace

Recorder::Recorder(RecorderOptions options)
    : options_(options), feed_(options.ring_slots, options.rate), out_(new float[2 * kOutFrames]) {}

Recorder::~Recorder() {
  (void)stop();
}

void Recorder::offer(Source source, const float* interleaved, std::uint32_t frames,
                     std::int64_t at_ns) {
  feed_.offer(source, interleaved, frames, at_ns);
}

std::shared_ptr<AudioTap> Recorder::tap(std::shared_ptr<Recorder> recorder, Source source) {
  // Taken before the move below, which leaves recorder null.
  SetFeed& feed = recorder->feed_;
  return SetFeed::tap(std::move(recorder), feed, source);
}

Result<void> Recorder::start(const std::filesystem::path& path, std::int64_t now_ns,
                             std::shared_ptr<const std::atomic<bool>> while_set) {
  std::lock_guard lock(mutex_);
  // Once recording is false the writer has made its last use of mutex_, so joining it with the
  // lock held cannot deadlock.
  if (status_.recording) return Error{"already recording"};
  // A recording that ended on its own (a failed write) left its thread finishing.
  if (writer_.joinable()) writer_.join();
  auto file = FlacFile::create(path, static_cast<std::uint32_t>(options_.rate));
  if (!file) return file.error();
  file_ = std::move(*file);
  origin_ns_ = now_ns;
  while_set_ = std::move(while_set);
  // With the default horizon, (0.5 + 3.5) s * 48000 gives 192000 frames of room.
  mixer_ = std::make_unique<TimelineMixer>(
      now_ns, TimelineMixerOptions{.rate = options_.rate,
                                   .capacity_frames = static_cast<std::uint32_t>(
                                       options_.rate * (options_.horizon_seconds + 3.5))});
  // The feed counts drops over its whole life, so each recording subtracts the count at its start.
  dropped_at_start_ = feed_.dropped_blocks();
  status_ = RecordingStatus{};
  status_.recording = true;
  status_.path = path;
  stopping_ = false;
  // Blocks from before this recording (offered while the last one stopped) are not ours.
  feed_.open();
  writer_ = std::thread([this] { write_loop(); });
  return {};
}

Result<void> Recorder::stop() {
  std::thread writer;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Moved out so that the join happens without mutex_, which the writer needs in order to end.
    writer = std::move(writer_);
  }
  wake_.notify_all();
  if (writer.joinable()) writer.join();
  std::lock_guard lock(mutex_);
  if (status_.error) return *status_.error;
  return {};
}

RecordingStatus Recorder::status() const {
  std::lock_guard lock(mutex_);
  RecordingStatus status = status_;
  if (status.recording) {
    status.dropped_blocks = feed_.dropped_blocks() - dropped_at_start_;
  }
  return status;
}

// Each round takes at most kOutFrames: 12000 finished frames go out as 4800, 4800 and 2400, and
// the next round gets 0 and returns.
Result<void> Recorder::write_until(std::int64_t frame) {
  while (true) {
    const std::uint32_t taken = mixer_->take_until(frame, out_.get(), kOutFrames);
    if (taken == 0) return {};
    if (auto written = file_->write(out_.get(), taken); !written) return written;
  }
}

// The caller's error is the cause, so a further one from finish() is dropped. The file is finished
// before taking mutex_, to keep status() from waiting on the disk.
void Recorder::end_with(Error error) {
  feed_.close();
  (void)file_->finish();
  std::lock_guard lock(mutex_);
  close_status(std::move(error));
}

void Recorder::close_status(std::optional<Error> error) {
  while_set_.reset();  // the session it was bound to may end now
  status_.recording = false;
  status_.seconds = static_cast<double>(file_->frames_written()) / options_.rate;
  status_.dropped_blocks = feed_.dropped_blocks() - dropped_at_start_;
  status_.error = std::move(error);
}

void Recorder::write_loop() {
  const auto horizon_frames = static_cast<std::int64_t>(options_.horizon_seconds * options_.rate);
  auto flushed_at = std::chrono::steady_clock::now();
  while (true) {
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      // Wakes after one period or at once on stop(). The predicate also catches a stop requested
      // before the wait began.
      wake_.wait_for(lock, options_.writer_period, [this] { return stopping_; });
      stopping = stopping_ || (while_set_ && !while_set_->load(std::memory_order_acquire));
      status_.seconds = static_cast<double>(file_->frames_written()) / options_.rate;
    }
    // Closed before the last drain, so that no new offers keep it going.
    if (stopping) feed_.close();
    feed_.drain(*mixer_);
    // While running, the newest half second stays open: 3 s in, 144000 - 24000 = 120000. Early on
    // this is negative and nothing is taken. When stopping, everything up to the last block goes
    // out.
    const std::int64_t until =
        stopping ? mixer_->end_frame() : mixer_->frame_at(steady_now_ns()) - horizon_frames;
    if (auto written = write_until(until); !written) return end_with(written.error());
    if (stopping) break;
    if (std::chrono::steady_clock::now() - flushed_at >=
        std::chrono::duration<double>(options_.flush_seconds)) {
      if (auto flushed = file_->flush(); !flushed) return end_with(flushed.error());
      flushed_at = std::chrono::steady_clock::now();
    }
  }
  auto finished = file_->finish();
  std::lock_guard lock(mutex_);
  close_status(finished ? std::nullopt : std::optional<Error>(finished.error()));
}

}  // namespace talvora::recording
