/*
 * Simulates output endpoints, render streams and process captures in memory, timed by a
 * MemoryClock rather than a sound device. MemoryAudioSystem and its streams share one state block
 * behind a single mutex, and the streams keep that block alive. Nothing runs in the background: a
 * stream catches up in advance(), which plays or captures the 10 ms periods that ended since it
 * last ran. Rendered frames go from staging through a ring into the endpoint's recording; captured
 * frames come from queued packets or from the signals of playing processes. The remaining methods
 * set the scene, inject failures and read back what was played.
 */
#include "platform/memory/memory_audio_system.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace talvora::platform {

namespace {

// The platform code of a simulated failure, whatever the width of long.
constexpr long hresult(std::uint32_t code) {
  // With a 64-bit long 0x88890006 becomes 2290679814, with a 32-bit long -2004287482; codes must
  // be compared after the same conversion.
  return static_cast<long>(code);
}

constexpr std::chrono::milliseconds kPeriod{10};
constexpr std::uint32_t kMaxPacketFrames = 4800;
constexpr std::uint32_t kCaptureBufferFrames = 4800;
constexpr long kBufferTooLargeCode = hresult(0x88890006);
constexpr long kNotFoundCode = hresult(0x80070490);

Error device_invalidated() {
  Error error{"the audio endpoint has been removed (AUDCLNT_E_DEVICE_INVALIDATED 0x88890004)",
              kDeviceInvalidatedCode};
  error.device_invalidated = true;
  return error;
}

std::uint64_t periods_between(MemoryClock::time_point from, MemoryClock::time_point to) {
  // Without this a clock behind the start would give a negative quotient and, once cast, a huge
  // period count. Otherwise only whole periods count: 25 ms gives 2.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>((to - from) / kPeriod);
}

// When a stream started at `start_time` that has done `periods_done` periods next wakes.
std::optional<MemoryClock::time_point> next_period(bool started, MemoryClock::time_point start_time,
                                                   std::uint64_t periods_done) {
  if (!started) return std::nullopt;
  // After 2 finished periods the next wake is 30 ms past the start, when the third one ends.
  return start_time + kPeriod * static_cast<std::int64_t>(periods_done + 1);
}

// Waits under the world's lock until `ready()` holds; false once `timeout` passes. `advance()`
// brings the stream up to the clock and returns its next period, so the wait wakes for it.
template <typename Shared, typename Advance, typename Ready>
bool wait_on_clock(Shared& shared, std::chrono::milliseconds timeout, Advance advance,
                   Ready ready) {
  // Both callbacks run with this lock held, and the mutex is not recursive, so neither may lock it
  // again.
  std::unique_lock lock(shared.mutex);
  const auto deadline = shared.clock->now() + timeout;
  // A hand-moved clock that is not moved must not hold a worker forever.
  const auto real_deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::optional<MemoryClock::time_point> period = advance();
    // Checked before the deadlines, so a zero timeout, or a period that ends exactly at the
    // deadline, still reports success.
    if (ready()) return true;
    const auto now = shared.clock->now();
    if (now >= deadline || std::chrono::steady_clock::now() >= real_deadline) return false;
    // Waking early does no harm, since each round catches up and checks again. A stream that is
    // not started has no next period and waits for the deadline alone.
    shared.clock->wait(lock, shared.changed, period ? std::min(deadline, *period) : deadline);
  }
}

// What outlives a render stream on an endpoint. The stream writes it and the system's query
// methods read it, both under the shared mutex, so a recording can still be read after its stream
// is gone.
struct EndpointState {
  std::string id;
  std::optional<std::string> name;
  MemoryEndpointOptions options;
  bool removed = false;
  // get_buffer calls still to be refused; each refusal takes one off.
  int failing_buffers = 0;
  std::vector<float> recording;  // never grows past its reserve
  // Each release: the played-frame index its first frame gets, and when it was written.
  std::vector<MemoryWrite> writes;  // never grows either
  // Counts underrun silence too, and goes on after the recording is full, so it can exceed the
  // frames recorded.
  std::uint64_t played_frames = 0;
  std::optional<MemoryClock::time_point> started;
};

// Packets pushed by hand for one capture of the tree rooted at pid. The capture owns the queue;
// the shared state holds it weakly, so closing the capture ends delivery.
struct CaptureQueue {
  std::uint32_t pid = 0;
  std::deque<std::vector<float>> pushed;
};

struct PlayingProcess {
  MemorySignal signal;
  // The moment of the signal's frame 0, from which generate() works out where a capture joins it.
  MemoryClock::time_point started;
};

}  // namespace

struct MemoryAudioSystem::Shared {
  std::mutex mutex;
  // Notified when an endpoint is removed, a process starts playing or a packet is pushed. Time
  // passing is covered by the clock's wait instead.
  std::condition_variable changed;
  std::shared_ptr<MemoryClock> clock;
  std::shared_ptr<MemoryProcessList> processes;
  std::vector<std::shared_ptr<EndpointState>> endpoints;
  std::map<std::uint32_t, PlayingProcess> playing;
  std::vector<std::weak_ptr<CaptureQueue>> captures;
  // Copied into a capture when it opens; a later change leaves open captures as they are.
  std::uint32_t packet_frames = kMemoryPeriodFrames;
  int failing_packets = 0;
  bool initialize_fails = false;
  std::optional<std::string> open_failure;
  int next_id = 1;
  // Raised by the open methods and lowered by the stream destructors, for render and capture
  // streams alike.
  int open_streams = 0;

  // The caller must hold the mutex. Removed endpoints are found as well, so code that opens or
  // describes one has to check `removed` itself.
  std::shared_ptr<EndpointState> find(const std::string& id) {
    for (auto& endpoint : endpoints) {
      if (endpoint->id == id) return endpoint;
    }
    return nullptr;
  }
};

namespace {

// A render stream whose device is the clock. The caller fills staging_ through get_buffer,
// release_buffer copies it into the ring, and advance() moves ring frames into the recording.
// queued_ never exceeds buffer_frames_, which the free-space subtractions depend on.
class MemoryRenderStream : public RenderStream {
 public:
  MemoryRenderStream(std::shared_ptr<MemoryAudioSystem::Shared> shared,
                     std::shared_ptr<EndpointState> endpoint)
      : shared_(std::move(shared)),
        endpoint_(std::move(endpoint)),
        buffer_frames_(endpoint_->options.buffer_frames),
        queue_(2 * std::size_t{buffer_frames_}, 0.0f),
        staging_(2 * std::size_t{buffer_frames_}, 0.0f) {}

  ~MemoryRenderStream() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->open_streams;
  }

  std::uint32_t buffer_frames() const override { return buffer_frames_; }
  // A frame leaves the buffer at a period's end and sounds over the next period.
  std::chrono::nanoseconds output_latency() const override { return std::chrono::milliseconds(10); }

  Status start() override {
    std::lock_guard lock(shared_->mutex);
    if (endpoint_->removed) return device_invalidated();
    // Frames released before the start stay in the ring and play first. Clearing the recording
    // keeps its capacity, which record() takes as its limit.
    started_ = true;
    start_time_ = shared_->clock->now();
    periods_done_ = 0;
    periods_signalled_ = 0;
    endpoint_->started = start_time_;
    endpoint_->recording.clear();
    endpoint_->writes.clear();
    endpoint_->played_frames = 0;
    return {};
  }

  Status stop() override {
    std::lock_guard lock(shared_->mutex);
    // Plays the periods that ended before the stop; once started_ is false, advance() does nothing
    // and the queued frames stay put.
    advance();
    started_ = false;
    return {};
  }

  Result<bool> wait_for_period(std::chrono::milliseconds timeout) override {
    return wait_on_clock(
        *shared_, timeout,
        [this] {
          advance();
          return next_period(started_, start_time_, periods_done_);
        },
        [this] {
          if (!started_ || periods_done_ <= periods_signalled_) return false;
          // Periods missed by a late caller merge into one signal: after 35 ms without a call, 3
          // periods are done and the wait succeeds once, not three times.
          periods_signalled_ = periods_done_;
          return true;
        });
  }

  Result<std::uint32_t> padding_frames() override {
    std::lock_guard lock(shared_->mutex);
    if (endpoint_->removed) return device_invalidated();
    advance();
    return queued_;
  }

  Result<float*> get_buffer(std::uint32_t frames) override {
    std::lock_guard lock(shared_->mutex);
    // Tested before removal, so an injected failure is used up even on a removed endpoint.
    if (endpoint_->failing_buffers > 0) {
      --endpoint_->failing_buffers;
      return Error{"the memory endpoint refused the buffer (os error 2290679809)",
                   hresult(0x88890001)};
    }
    if (endpoint_->removed) return device_invalidated();
    advance();
    // With a 1440-frame buffer and 960 queued, 480 frames are granted and 481 refused. advance()
    // has to run first so that frames already played count as free.
    if (frames > buffer_frames_ - queued_) {
      return Error{"buffer larger than the free space (AUDCLNT_E_BUFFER_TOO_LARGE)",
                   kBufferTooLargeCode};
    }
    return staging_.data();
  }

  Status release_buffer(std::uint32_t frames, bool silent) override {
    std::lock_guard lock(shared_->mutex);
    if (endpoint_->removed) return device_invalidated();
    // Limits the write to the free space even if the caller releases more than it asked for, which
    // keeps queued_ within the ring.
    frames = std::min(frames, buffer_frames_ - queued_);
    auto& writes = endpoint_->writes;
    if (frames > 0 && writes.size() < writes.capacity()) {
      // The new frames sound after everything queued: with 4800 played and 480 queued, the first
      // gets index 5280. The capacity test keeps the vector from reallocating while playing.
      writes.push_back(MemoryWrite{endpoint_->played_frames + queued_, shared_->clock->now()});
    }
    for (std::uint32_t done = 0; done < frames;) {
      // Up to the end of the buffer's storage; the rest wraps to its start.
      const std::size_t slot = (read_ + queued_ + done) % buffer_frames_;
      // In a ring of 1000 frames with read_ at 900 and nothing queued, 480 frames are copied as
      // 100 at slot 900 and 380 at slot 0.
      const auto run =
          static_cast<std::uint32_t>(std::min<std::size_t>(frames - done, buffer_frames_ - slot));
      float* to = &queue_[2 * slot];
      if (silent) {
        std::fill_n(to, 2 * std::size_t{run}, 0.0f);
      } else {
        std::copy_n(&staging_[2 * std::size_t{done}], 2 * std::size_t{run}, to);
      }
      done += run;
    }
    // Raised only after the loop, because the slot calculation adds `done` to the old value.
    queued_ += frames;
    return {};
  }

 private:
  // Plays every period that ended since the last call: one period's frames leave the buffer, and
  // an underrun plays silence.
  void advance() {
    if (!started_) return;
    const std::uint64_t periods = periods_between(start_time_, shared_->clock->now());
    for (; periods_done_ < periods; ++periods_done_) {
      std::uint32_t remaining = kMemoryPeriodFrames;
      while (queued_ > 0 && remaining > 0) {
        // Up to the end of the buffer's storage; the rest of the period comes from its start.
        const auto frames = static_cast<std::uint32_t>(
            std::min<std::size_t>({queued_, remaining, buffer_frames_ - read_}));
        record(&queue_[2 * read_], frames);
        read_ = (read_ + frames) % buffer_frames_;
        queued_ -= frames;
        remaining -= frames;
      }
      // Whatever the ring could not supply becomes silence, so each period adds exactly
      // kMemoryPeriodFrames to the played count; after a full period this adds nothing.
      record(nullptr, remaining);
    }
  }

  // Appends `frames` frames (silence for null) to the recording while it has room.
  void record(const float* samples, std::uint32_t frames) {
    auto& recording = endpoint_->recording;
    // The capacity reserved by add_endpoint is the limit, so neither branch below can reallocate.
    // Halving turns samples into stereo frames.
    const std::size_t room = (recording.capacity() - recording.size()) / 2;
    const std::size_t kept = 2 * std::min<std::size_t>(frames, room);
    if (samples != nullptr) {
      recording.insert(recording.end(), samples, samples + kept);
    } else {
      recording.resize(recording.size() + kept, 0.0f);
    }
    // Adds all the frames, not just those kept, so frame indices stay tied to the clock when the
    // recording is full.
    endpoint_->played_frames += frames;
  }

  // Declaration order matters from here to staging_: buffer_frames_ is read through endpoint_, and
  // both vectors are sized from buffer_frames_.
  std::shared_ptr<MemoryAudioSystem::Shared> shared_;
  std::shared_ptr<EndpointState> endpoint_;
  const std::uint32_t buffer_frames_;
  std::vector<float> queue_;    // the endpoint buffer, a ring of buffer_frames_ frames
  std::vector<float> staging_;  // handed out by get_buffer
  std::size_t read_ = 0;
  std::uint32_t queued_ = 0;
  bool started_ = false;
  MemoryClock::time_point start_time_{};
  std::uint64_t periods_done_ = 0;
  // Periods already reported by wait_for_period; it succeeds only when periods_done_ has moved
  // past this.
  std::uint64_t periods_signalled_ = 0;
};

// A capture with two sources: hand-pushed packets go first, then audio mixed from the signals
// playing in the process tree. next_packet only shows a packet and release_packet consumes it, so
// the two must be called in turn.
class MemoryProcessCapture : public ProcessCapture {
 public:
  MemoryProcessCapture(std::shared_ptr<MemoryAudioSystem::Shared> shared,
                       std::shared_ptr<CaptureQueue> queue, std::uint32_t packet_frames)
      : shared_(std::move(shared)),
        queue_(std::move(queue)),
        packet_frames_(packet_frames),
        staging_(2 * std::size_t{kMaxPacketFrames}, 0.0f),
        signal_(2 * std::size_t{kMaxPacketFrames}, 0.0f) {}

  ~MemoryProcessCapture() override {
    std::lock_guard lock(shared_->mutex);
    --shared_->open_streams;
  }

  Result<std::uint32_t> buffer_frames() const override { return kCaptureBufferFrames; }

  Status start() override {
    std::lock_guard lock(shared_->mutex);
    started_ = true;
    start_time_ = shared_->clock->now();
    periods_done_ = 0;
    return {};
  }

  Status stop() override {
    std::lock_guard lock(shared_->mutex);
    started_ = false;
    return {};
  }

  Result<bool> wait_for_packet(std::chrono::milliseconds timeout) override {
    return wait_on_clock(
        *shared_, timeout,
        [this] {
          advance();
          return next_period(started_, start_time_, periods_done_);
        },
        [this] { return started_ && has_packet(); });
  }

  Result<CapturePacket> next_packet() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failing_packets > 0) {
      --shared_->failing_packets;
      return Error{"the memory capture refused the packet (os error 2290679809)",
                   hresult(0x88890001)};
    }
    advance();
    from_pushed_ = false;
    if (!queue_->pushed.empty()) {
      // Tells release_packet which source to consume. The returned pointer stays valid until that
      // release, since appending to a deque does not move the packets already in it.
      from_pushed_ = true;
      const auto& packet = queue_->pushed.front();
      return CapturePacket{packet.data(), static_cast<std::uint32_t>(packet.size() / 2), false};
    }
    // Less than a whole packet is reported as an empty one, and the frames remain until further
    // periods complete it.
    if (ready_ < packet_frames_) return CapturePacket{};
    generate();
    return CapturePacket{staging_.data(), packet_frames_, false};
  }

  Status release_packet(std::uint32_t frames) override {
    std::lock_guard lock(shared_->mutex);
    if (from_pushed_) {
      // A pushed packet is dropped whole, whatever frame count the caller passes.
      if (!queue_->pushed.empty()) queue_->pushed.pop_front();
      from_pushed_ = false;
      return {};
    }
    // Compared in 64 bits because ready_ is wider; the result is at most `frames`, so the cast
    // loses nothing. Releasing 0 frames makes the next call produce the same stretch again.
    frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, ready_));
    ready_ -= frames;
    next_frame_ += frames;
    return {};
  }

 private:
  bool has_packet() const { return !queue_->pushed.empty() || ready_ >= packet_frames_; }

  bool tree_playing() const {
    for (const auto& [pid, process] : shared_->playing) {
      // The playing process comes first and the root of the captured tree second; swapping them
      // would ask whether the root descends from the player.
      if (shared_->processes->in_tree(pid, queue_->pid)) return true;
    }
    return false;
  }

  // Every period that ended adds one period of audio while something in the tree plays; silent
  // periods deliver nothing (the capture event does not fire).
  void advance() {
    if (!started_) return;
    const std::uint64_t periods = periods_between(start_time_, shared_->clock->now());
    for (; periods_done_ < periods; ++periods_done_) {
      if (tree_playing()) {
        ready_ += kMemoryPeriodFrames;
      } else if (ready_ == 0) {
        // Silence still uses up the timeline: after two silent periods, the first audio sits at
        // frame 2 * kMemoryPeriodFrames. With frames waiting, next_frame_ must stay on the first
        // of them.
        next_frame_ += kMemoryPeriodFrames;
      }
    }
  }

  // Mixes the tree's signals for the next packet_frames_ frames of the capture's timeline.
  void generate() {
    // The signals are added up below, so the last packet's sum has to go first.
    std::fill_n(staging_.begin(), 2 * std::size_t{packet_frames_}, 0.0f);
    for (const auto& [pid, process] : shared_->playing) {
      if (!shared_->processes->in_tree(pid, queue_->pid)) continue;
      // The process's own frame number at the capture's frame 0.
      const auto lead =
          std::chrono::duration_cast<std::chrono::nanoseconds>(start_time_ - process.started);
      // At 48 kHz, a process that began 250 ms before the capture gives 12000, and one that began
      // 5 ms after it gives -240. The product fits in 64 bits for a lead of up to about 53 hours.
      const std::int64_t offset = lead.count() * std::int64_t{kSampleRate} / 1'000'000'000LL;
      const std::int64_t first = offset + static_cast<std::int64_t>(next_frame_);
      // A packet that begins before the process did leaves it out entirely: with offset -240, the
      // packet at frame 0 is skipped and the one at frame 480 starts at signal frame 240.
      if (first < 0) continue;
      // Runs under the shared mutex, so a signal must not call back into MemoryAudioSystem. It
      // must also fill the whole packet, since signal_ still holds the previous signal's samples.
      process.signal(static_cast<std::uint64_t>(first), signal_.data(), packet_frames_);
      for (std::size_t i = 0; i < 2 * std::size_t{packet_frames_}; ++i) staging_[i] += signal_[i];
    }
  }

  std::shared_ptr<MemoryAudioSystem::Shared> shared_;
  std::shared_ptr<CaptureQueue> queue_;
  const std::uint32_t packet_frames_;
  std::vector<float> staging_;
  std::vector<float> signal_;
  bool started_ = false;
  bool from_pushed_ = false;
  MemoryClock::time_point start_time_{};
  std::uint64_t periods_done_ = 0;
  std::uint64_t ready_ = 0;       // captured frames not yet delivered
  std::uint64_t next_frame_ = 0;  // capture-timeline index of the first ready frame
};

}  // namespace

MemoryAudioSystem::MemoryAudioSystem(std::shared_ptr<MemoryClock> clock,
                                     std::shared_ptr<MemoryProcessList> processes)
    : clock_(std::move(clock)),
      processes_(std::move(processes)),
      shared_(std::make_shared<Shared>()) {
  // Streams reach the clock and the process list through the shared state, so they do not depend
  // on this object staying alive.
  shared_->clock = clock_;
  shared_->processes = processes_;
}

MemoryAudioSystem::~MemoryAudioSystem() = default;

Status MemoryAudioSystem::initialize_thread() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->initialize_fails) {
    return Error{"the memory backend refused this thread (os error 2147549446)",
                 hresult(0x80010106)};
  }
  return {};
}

Result<std::vector<OutputEndpoint>> MemoryAudioSystem::list_output_endpoints() {
  std::lock_guard lock(shared_->mutex);
  std::vector<OutputEndpoint> result;
  for (const auto& endpoint : shared_->endpoints) {
    if (!endpoint->removed) result.push_back(OutputEndpoint{endpoint->id, endpoint->name});
  }
  return result;
}

Result<std::unique_ptr<RenderStream>> MemoryAudioSystem::open_render_stream(
    const OutputEndpoint& endpoint) {
  std::lock_guard lock(shared_->mutex);
  // An injected failure comes before the lookup, so it applies whether or not the endpoint exists.
  if (shared_->open_failure) return Error{*shared_->open_failure, kNotFoundCode};
  auto state = shared_->find(endpoint.id);
  if (!state || state->removed)
    return Error{"element not found (os error 2147943568)", kNotFoundCode};
  ++shared_->open_streams;
  return std::unique_ptr<RenderStream>(new MemoryRenderStream(shared_, std::move(state)));
}

Result<std::unique_ptr<ProcessCapture>> MemoryAudioSystem::open_process_capture(
    std::uint32_t process_id) {
  // Checked ahead of the injected open failure, so an unknown process always gets this error.
  if (!processes_->exists(process_id)) {
    return Error{"no such process (os error 2147942487)", hresult(0x80070057)};
  }
  std::lock_guard lock(shared_->mutex);
  if (shared_->open_failure) return Error{*shared_->open_failure, kNotFoundCode};
  auto queue = std::make_shared<CaptureQueue>();
  queue->pid = process_id;
  // Drops the queues of closed captures, so that the list does not grow with every capture ever
  // opened.
  std::erase_if(shared_->captures, [](const auto& weak) { return weak.expired(); });
  shared_->captures.push_back(queue);
  ++shared_->open_streams;
  return std::unique_ptr<ProcessCapture>(
      new MemoryProcessCapture(shared_, std::move(queue), shared_->packet_frames));
}

Result<EndpointFormat> MemoryAudioSystem::endpoint_format(const OutputEndpoint& endpoint) {
  std::lock_guard lock(shared_->mutex);
  auto state = shared_->find(endpoint.id);
  if (!state || state->removed)
    return Error{"element not found (os error 2147943568)", kNotFoundCode};
  if (!state->options.mix_format) return Error{"format not available"};
  return *state->options.mix_format;
}

std::string MemoryAudioSystem::add_endpoint(std::optional<std::string> friendly_name,
                                            MemoryEndpointOptions options) {
  std::lock_guard lock(shared_->mutex);
  auto endpoint = std::make_shared<EndpointState>();
  // The counter only goes up, so an id is not reused even after its endpoint is removed.
  endpoint->id = "memory-endpoint-" + std::to_string(shared_->next_id++);
  endpoint->name = std::move(friendly_name);
  endpoint->options = options;
  // Touched once here, so that playing does not fault its pages in (benches time the sessions).
  endpoint->recording.resize(std::size_t{options.record_seconds} * kSampleRate * kChannels);
  // Empties the vector but keeps its storage, and that capacity is what limits the recording: 5
  // seconds of 48 kHz stereo make 480000 samples.
  endpoint->recording.clear();
  // Room for two writes per period.
  endpoint->writes.reserve(std::size_t{options.record_seconds} * 200);
  shared_->endpoints.push_back(endpoint);
  return endpoint->id;
}

void MemoryAudioSystem::remove_endpoint(const std::string& id) {
  std::lock_guard lock(shared_->mutex);
  // Only marked, not erased: open streams see the flag and report a lost device, while the
  // recording and counters can still be read.
  if (auto endpoint = shared_->find(id)) endpoint->removed = true;
  shared_->changed.notify_all();
}

std::vector<float> MemoryAudioSystem::played(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  // Shows the state as of the stream's last advance(); reading does not play periods that have
  // ended since. An unknown id gives an empty recording.
  auto endpoint = shared_->find(id);
  return endpoint ? endpoint->recording : std::vector<float>{};
}

std::uint64_t MemoryAudioSystem::played_frames(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  auto endpoint = shared_->find(id);
  return endpoint ? endpoint->played_frames : 0;
}

std::optional<MemoryClock::time_point> MemoryAudioSystem::render_started_at(
    const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  auto endpoint = shared_->find(id);
  return endpoint ? endpoint->started : std::nullopt;
}

std::optional<MemoryWrite> MemoryAudioSystem::write_of(const std::string& id,
                                                       std::uint64_t frame) const {
  std::lock_guard lock(shared_->mutex);
  auto endpoint = shared_->find(id);
  if (!endpoint) return std::nullopt;
  // Ordered by first_frame, as the binary search needs: each non-empty release begins after all
  // frames released before it. With writes at 0, 480 and 960, frame 700 finds 960 as the next one
  // and returns the write at 480.
  const auto& writes = endpoint->writes;
  // The last write whose first frame is at or before `frame`.
  auto after = std::upper_bound(
      writes.begin(), writes.end(), frame,
      [](std::uint64_t value, const MemoryWrite& write) { return value < write.first_frame; });
  // No writes, or a frame before the first one; stepping back from the beginning would be invalid.
  if (after == writes.begin()) return std::nullopt;
  return *std::prev(after);
}

void MemoryAudioSystem::fail_render_buffers(const std::string& id, int count) {
  std::lock_guard lock(shared_->mutex);
  // Replaces any count still left rather than adding to it; 0 ends the failures.
  if (auto endpoint = shared_->find(id)) endpoint->failing_buffers = count;
}

void MemoryAudioSystem::play(std::uint32_t pid, MemorySignal signal) {
  std::lock_guard lock(shared_->mutex);
  // Playing again for the same pid replaces its signal and restarts it at frame 0 from now.
  shared_->playing[pid] = PlayingProcess{std::move(signal), clock_->now()};
  shared_->changed.notify_all();
}

void MemoryAudioSystem::stop_playing(std::uint32_t pid) {
  std::lock_guard lock(shared_->mutex);
  // No notification is needed, since the end of a signal cannot make a waiting stream ready.
  shared_->playing.erase(pid);
}

std::optional<MemoryClock::time_point> MemoryAudioSystem::play_started_at(std::uint32_t pid) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->playing.find(pid);
  if (it == shared_->playing.end()) return std::nullopt;
  return it->second.started;
}

void MemoryAudioSystem::set_capture_packet_frames(std::uint32_t frames) {
  std::lock_guard lock(shared_->mutex);
  // At least 1, because with 0 a capture would count as having a packet even with no frames ready;
  // at most what the staging buffers of a capture hold.
  shared_->packet_frames = std::clamp<std::uint32_t>(frames, 1, kMaxPacketFrames);
}

void MemoryAudioSystem::push_capture_packet(std::uint32_t pid, std::vector<float> interleaved) {
  std::lock_guard lock(shared_->mutex);
  for (const auto& weak : shared_->captures) {
    if (auto queue = weak.lock(); queue && processes_->in_tree(pid, queue->pid)) {
      // Every open capture whose tree contains pid gets its own copy; with none open, the packet
      // goes nowhere.
      queue->pushed.push_back(interleaved);
    }
  }
  shared_->changed.notify_all();
}

void MemoryAudioSystem::fail_capture_packets(int count) {
  std::lock_guard lock(shared_->mutex);
  shared_->failing_packets = count;
}

void MemoryAudioSystem::set_initialize_thread_fails(bool fails) {
  std::lock_guard lock(shared_->mutex);
  shared_->initialize_fails = fails;
}

void MemoryAudioSystem::set_open_failure(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  // Affects render streams and captures alike until it is set to nullopt; streams already open
  // carry on.
  shared_->open_failure = std::move(text);
}

int MemoryAudioSystem::open_streams() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open_streams;
}

}  // namespace talvora::platform
