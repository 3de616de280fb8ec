/*
 * Mixes the playback streams of one process tree into fixed-size blocks. Each change among the
 * server's sink inputs starts a pass that lists the sinks, then the sink inputs, and finally
 * attaches or detaches one record stream per matching input. Their read callbacks fill a buffer
 * per source, and mix() adds these up into a ring of blocks that next_packet() and
 * release_packet() empty. The callbacks run while the connection's loop is run, in open() or
 * wait_for_packet(), so this state needs no lock.
 */
#include "platform/linux/pulse_process_capture.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/linux/audio_thread_name.h"
#include "platform/linux/process_list_proc.h"

namespace talvora::platform {

namespace {
constexpr std::chrono::milliseconds kServerTimeout{5000};
constexpr pa_usec_t kFragmentLatency = 10 * PA_USEC_PER_MSEC;
constexpr std::size_t kFrameBytes = sizeof(float) * kChannels;
constexpr std::size_t kBlockValues = PulseProcessCapture::kBlockFrames * kChannels;
// A stream that delivered within this time is waited for before a block is mixed, so streams
// on one sink stay aligned; one that went quiet (paused, corked) no longer holds the others up.
constexpr std::int64_t kQuietAfterNanoseconds = 30'000'000;
// Never wait for a lagging stream longer than this many blocks of the others' audio.
constexpr std::size_t kMaxLeadFrames = 4 * PulseProcessCapture::kBlockFrames;

pa_sample_spec stream_format() {
  return pa_sample_spec{PA_SAMPLE_FLOAT32LE, kSampleRate, kChannels};
}
}  // namespace

Result<std::unique_ptr<PulseProcessCapture>> PulseProcessCapture::open(std::uint32_t process_id) {
  name_audio_thread("audio capture");
  auto connection = PulseConnection::open("Talvora capture", kServerTimeout);
  if (!connection) return connection.error();
  std::unique_ptr<PulseProcessCapture> capture(new PulseProcessCapture());
  capture->process_id_ = process_id;
  capture->connection_ = std::move(connection.value());
  // Each slot's address becomes the userdata of its stream's callbacks, so the slots must stay
  // where they are while a stream is attached. The buffers get their full size here, so that
  // attaching and reading need not grow them.
  for (Source& source : capture->sources_) {
    source.owner = capture.get();
    source.samples.assign(kSourceFrames * kChannels, 0.0f);
  }
  capture->mix_.assign(kRingBlocks * kBlockValues, 0.0f);
  capture->sinks_.reserve(16);
  capture->candidates_.reserve(kMaxStreams);

  PulseConnection& pulse = *capture->connection_;
  // Subscribing comes before the first listing, so that a stream starting after that listing still
  // raises an event and gets its own pass.
  pa_context_set_subscribe_callback(pulse.context(), on_subscription, capture.get());
  pa_operation* subscribe =
      pa_context_subscribe(pulse.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
  if (subscribe == nullptr) return pulse.error("PulseAudio: subscribe");
  pa_operation_unref(subscribe);
  // The streams playing right now are attached before the capture is handed out.
  capture->request_sync();
  PulseProcessCapture* self = capture.get();
  if (!pulse.run_until([self, &pulse] { return !self->sync_running_ || pulse.context_failed(); },
                       kServerTimeout)) {
    return PulseConnection::error_from_code("PulseAudio: capture", PA_ERR_TIMEOUT);
  }
  if (pulse.context_failed()) return pulse.error("PulseAudio: capture");
  return capture;
}

PulseProcessCapture::~PulseProcessCapture() {
  if (connection_ == nullptr) return;
  // Makes request_sync() and the listing callbacks return at once, so that no new pass starts
  // during tear-down.
  closing_ = true;
  pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
  for (Source& source : sources_) {
    if (source.stream != nullptr) detach(source);
  }
  connection_.reset();  // before the buffers go
}

Status PulseProcessCapture::start() {
  // Only a flag changes: the record streams run from open() on, and while it is false mix() goes
  // on draining them and throws the audio away, so no long backlog builds up before a start.
  // Blocks already in the ring stay readable after stop().
  capturing_ = true;
  return {};
}

Status PulseProcessCapture::stop() {
  capturing_ = false;
  return {};
}

Result<bool> PulseProcessCapture::wait_for_packet(std::chrono::milliseconds timeout) {
  // A queued block is handed out without touching the loop; otherwise wait_planned() handles the
  // server's messages, and with them the callbacks that fill the ring.
  if (block_ready()) return true;
  return connection_->wait_planned([this] { return block_ready(); }, plan_, timeout);
}

Result<CapturePacket> PulseProcessCapture::next_packet() {
  if (!block_ready()) return CapturePacket{};
  // Points straight into the ring without copying. The block stays intact until release_packet()
  // moves the tail, because mix() does not write into a full ring; calling this again before that
  // returns the same block.
  return CapturePacket{&mix_[(ring_tail_ % kRingBlocks) * kBlockValues], kBlockFrames, false};
}

Status PulseProcessCapture::release_packet(std::uint32_t frames) {
  // Packets are whole blocks, so any count but zero frees the entire block. Zero belongs to the
  // empty packet and frees nothing.
  if (frames == 0 || !block_ready()) return {};
  ++ring_tail_;
  return {};
}

void PulseProcessCapture::on_subscription(pa_context*, pa_subscription_event_type_t type,
                                          std::uint32_t, void* userdata) {
  // New, changed and removed inputs are treated alike: each leads to a full listing instead of an
  // update of the one input.
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  static_cast<PulseProcessCapture*>(userdata)->request_sync();
}

void PulseProcessCapture::request_sync() {
  if (closing_) return;
  // Events during a running pass collapse into one flag: five of them cause one further pass, not
  // five.
  if (sync_running_) {
    sync_again_ = true;  // one more pass once the running one ends
    return;
  }
  sinks_.clear();
  candidates_.clear();
  pa_operation* operation = pa_context_get_sink_info_list(connection_->context(), on_sink, this);
  if (operation == nullptr) return;
  sync_running_ = true;
  pa_operation_unref(operation);
}

void PulseProcessCapture::on_sink(pa_context* context, const pa_sink_info* info, int eol,
                                  void* userdata) {
  auto* self = static_cast<PulseProcessCapture*>(userdata);
  if (self->closing_) return;
  if (eol == 0) {
    if (info->monitor_source_name != nullptr) {
      self->sinks_.push_back(SinkMonitor{info->index, info->monitor_source_name});
    }
    return;
  }
  // The sink inputs are requested only after the sinks are complete, because finish_sync() looks
  // up each input's monitor source by its sink index.
  pa_operation* operation = pa_context_get_sink_input_info_list(context, on_sink_input, self);
  if (operation == nullptr) {
    self->finish_sync();
    return;
  }
  pa_operation_unref(operation);
}

void PulseProcessCapture::on_sink_input(pa_context*, const pa_sink_input_info* info, int eol,
                                        void* userdata) {
  auto* self = static_cast<PulseProcessCapture*>(userdata);
  if (self->closing_) return;
  if (eol != 0) {
    self->finish_sync();
    return;
  }
  const char* property = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  if (property == nullptr) return;
  std::uint32_t process = 0;
  const char* end = property + std::strlen(property);
  // The whole property must be digits: for "12a" parsing stops before the end and the stream is
  // skipped.
  if (std::from_chars(property, end, process).ptr != end) return;
  if (is_same_or_descendant(process, self->process_id_)) {
    self->candidates_.push_back(Candidate{info->index, info->sink});
  }
}

// Brings the attached streams in line with the finished listing. Detaching comes first, which
// frees slots for the attach loop. If input 7 moves from sink 1 to sink 2, its source (7, 1) no
// longer matches the candidate (7, 2); it is detached and then attached anew to the monitor of
// sink 2. A failed source that is still listed is reopened the same way.
void PulseProcessCapture::finish_sync() {
  for (Source& source : sources_) {
    if (source.stream == nullptr) continue;
    const bool wanted =
        !source.failed &&
        std::any_of(candidates_.begin(), candidates_.end(), [&](const Candidate& candidate) {
          return candidate.sink_input == source.sink_input && candidate.sink == source.sink;
        });
    if (!wanted) detach(source);
  }
  for (const Candidate& candidate : candidates_) {
    const bool attached = std::any_of(sources_.begin(), sources_.end(), [&](const Source& source) {
      return source.stream != nullptr && source.sink_input == candidate.sink_input;
    });
    if (attached) continue;
    const auto sink = std::find_if(sinks_.begin(), sinks_.end(), [&](const SinkMonitor& monitor) {
      return monitor.sink == candidate.sink;
    });
    // A sink that appeared after the listing is picked up by the next event's pass.
    if (sink != sinks_.end()) attach(candidate, sink->monitor_source);
  }
  int count = 0;
  for (const Source& source : sources_) count += source.stream != nullptr ? 1 : 0;
  attached_.store(count, std::memory_order_relaxed);
  // Must be cleared before request_sync() below, which would otherwise only set the flag for
  // another pass and start nothing.
  sync_running_ = false;
  if (sync_again_) {
    sync_again_ = false;
    request_sync();
  }
}

void PulseProcessCapture::attach(const Candidate& candidate, const std::string& monitor_source) {
  const auto free_slot = std::find_if(sources_.begin(), sources_.end(), [](const Source& source) {
    return source.stream == nullptr;
  });
  // With every slot taken the input stays uncaptured until a later pass finds a free one.
  if (free_slot == sources_.end()) return;
  Source& source = *free_slot;
  const pa_sample_spec format = stream_format();
  pa_channel_map map{};
  pa_channel_map_init_stereo(&map);
  pa_stream* stream = pa_stream_new(connection_->context(), "Process capture", &format, &map);
  if (stream == nullptr) return;
  // Narrows the recording from everything the sink plays to this one sink input; it has to be set
  // before the stream is connected.
  if (pa_stream_set_monitor_stream(stream, candidate.sink_input) < 0) {
    pa_stream_unref(stream);
    return;
  }
  pa_stream_set_state_callback(stream, on_source_state, &source);
  pa_stream_set_read_callback(stream, on_source_read, &source);
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  // 10 ms at 48 kHz are 480 frames of 8 bytes, so 3840 bytes per fragment.
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentLatency, &format));
  // No timing updates: nothing here reads the stream's clock, and each update is a round trip
  // to the server that wakes this thread.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, monitor_source.c_str(), &attributes, flags) < 0) {
    // The slot stays free for another stream, so this one must not call back into it while it is
    // released.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return;
  }
  source.stream = stream;
  source.sink_input = candidate.sink_input;
  source.sink = candidate.sink;
  source.failed = false;
  source.frames = 0;
  // Zero lies far in the past, so a new stream counts as quiet and does not hold up the others
  // until its first data arrives.
  source.last_data = 0;
}

// The callbacks are removed before disconnecting, because the disconnect is itself a state change
// and would make on_source_state() mark the slot as failed and request another pass. Frames not
// yet mixed are discarded, while the sample buffer stays with the slot for its next stream.
void PulseProcessCapture::detach(Source& source) {
  pa_stream_set_state_callback(source.stream, nullptr, nullptr);
  pa_stream_set_read_callback(source.stream, nullptr, nullptr);
  pa_stream_disconnect(source.stream);
  pa_stream_unref(source.stream);
  source.stream = nullptr;
  source.sink_input = PA_INVALID_INDEX;
  source.sink = PA_INVALID_INDEX;
  source.frames = 0;
}

void PulseProcessCapture::on_source_state(pa_stream* stream, void* userdata) {
  auto* source = static_cast<Source*>(userdata);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
  // The sink input ended or moved to another sink ("Entity killed"): look again.
  source->failed = true;
  source->owner->request_sync();
}

void PulseProcessCapture::on_source_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* source = static_cast<Source*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  // No data with a non-zero size is a hole, which must be dropped like a normal fragment; a size
  // of zero means the buffer is empty, and then nothing may be dropped.
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    std::size_t frames = bytes / kFrameBytes;
    if (frames > kSourceFrames) frames = kSourceFrames;
    // Keep the newest audio when the mixer could not keep up.
    const std::size_t overflow =
        source->frames + frames > kSourceFrames ? source->frames + frames - kSourceFrames : 0;
    if (overflow > 0) {
      // Moves the oldest frames out to make room. If the buffer held 1000 frames, with 900 waiting
      // and 300 arriving, the overflow would be 200: 700 are kept and the new 300 fill it exactly.
      std::memmove(source->samples.data(), source->samples.data() + overflow * kChannels,
                   (source->frames - overflow) * kFrameBytes);
      source->frames -= overflow;
    }
    float* into = source->samples.data() + source->frames * kChannels;
    if (data == nullptr) {
      std::memset(into, 0, frames * kFrameBytes);  // a hole in the stream
    } else {
      // For a fragment larger than the whole buffer the source offset skips its beginning, so that
      // its newest frames are the ones kept.
      std::memcpy(into,
                  static_cast<const char*>(data) + (bytes / kFrameBytes - frames) * kFrameBytes,
                  frames * kFrameBytes);
    }
    source->frames += frames;
    pa_stream_drop(stream);
  }
  source->last_data = WakePlan::now();
  source->owner->mix();
}

// Turns buffered frames into blocks for as long as the fullest source holds a whole one. Each
// round takes a block from that source, so the loop ends.
void PulseProcessCapture::mix() {
  const std::int64_t now = WakePlan::now();
  for (;;) {
    std::size_t most = 0;
    for (const Source& source : sources_) {
      if (source.stream != nullptr) most = std::max(most, source.frames);
    }
    if (most < kBlockFrames) return;
    // If one source has a full block and another only half of one, the block waits while the
    // second delivered less than 30 ms ago; its next read callback calls mix() again. Once it has
    // been quiet for longer, or the fullest source reaches kMaxLeadFrames, the block is mixed with
    // what is there.
    if (most < kMaxLeadFrames) {
      for (const Source& source : sources_) {
        if (source.stream != nullptr && source.frames < kBlockFrames &&
            now - source.last_data < kQuietAfterNanoseconds) {
          return;  // wait for this stream's part of the block
        }
      }
    }
    // Head and tail count blocks and are reduced modulo kRingBlocks only for indexing, so their
    // difference is the number queued. When the ring is full the new block is lost, not an older
    // one the reader may still hold.
    const bool room = ring_head_ - ring_tail_ < kRingBlocks;
    float* block = capturing_ && room ? &mix_[(ring_head_ % kRingBlocks) * kBlockValues] : nullptr;
    if (block != nullptr) std::fill(block, block + kBlockValues, 0.0f);
    // Sources are drained even when there is no block to write to, so that they stay aligned with
    // each other and do not fill up.
    for (Source& source : sources_) {
      if (source.stream == nullptr || source.frames == 0) continue;
      const std::size_t take = std::min<std::size_t>(source.frames, kBlockFrames);
      if (block != nullptr) {
        // A source with less than a block adds to the beginning only, and the rest keeps what the
        // others contribute. Sums are not clamped: 0.8 and 0.7 give 1.5.
        for (std::size_t i = 0; i < take * kChannels; ++i) block[i] += source.samples[i];
      }
      std::memmove(source.samples.data(), source.samples.data() + take * kChannels,
                   (source.frames - take) * kFrameBytes);
      source.frames -= take;
    }
    if (block != nullptr) {
      ++ring_head_;
    } else if (capturing_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace talvora::platform
