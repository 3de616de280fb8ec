/*
 * Runs one broadcast from a single sender thread. Each round of send_loop() drains the feed into a
 * timeline mixer, moves the connection on by one step if it is down, and encodes the frames that
 * have come due for the link to send. start() sets up the sender's members before it makes the
 * thread, which then uses them without the mutex; the status and the stop request are shared under
 * it. After a lost connection the loop carries on, while a refusal or a stop ends in end_with().
 */
#include "broadcaster.h"

#include <algorithm>

#include "sender_platform.h"
#include "steady_time.h"

namespace talvora::broadcast {
namespace {

constexpr std::uint32_t kChunkFrames = 960;  // 20 ms: encoded, or dropped, at a time
constexpr std::uint32_t kBlockFrames = 480;  // the 10 ms block drops are counted in
// Bounds the final flush in send_loop(), and with it how long a stalled server can hold up stop(),
// which joins the thread.
constexpr auto kLastSendWait = std::chrono::seconds(2);

// Gives the wall-clock time for the status only: the retry itself runs on the steady clock, so a
// change of the system clock does not move it.
std::int64_t system_ms_in(std::chrono::steady_clock::duration wait) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() + wait).time_since_epoch())
      .count();
}

std::string listen_url(const LinkSettings& link) {
  return std::string(link.server.tls ? "https://" : "http://") + link.server.host + ":" +
         std::to_string(link.server.port) + link.mount;
}

}  // namespace

Broadcaster::Broadcaster(BroadcasterOptions options)
    : options_(options),
      feed_(options.ring_slots, options.rate),
      pcm_(new float[2 * kChunkFrames]) {}

Broadcaster::~Broadcaster() {
  stop();
}

std::shared_ptr<AudioTap> Broadcaster::tap(std::shared_ptr<Broadcaster> broadcaster,
                                           recording::Source source) {
  recording::SetFeed& feed = broadcaster->feed_;
  return recording::SetFeed::tap(std::move(broadcaster), feed, source);
}

Result<void> Broadcaster::start(BroadcastSettings settings, std::int64_t now_ns,
                                std::shared_ptr<const std::atomic<bool>> while_set) {
  // A mount of "live" becomes "/live"; an empty one becomes "/", which the length test below then
  // refuses.
  if (settings.link.mount.empty() || settings.link.mount.front() != '/') {
    settings.link.mount.insert(settings.link.mount.begin(), '/');
  }
  if (settings.link.mount.size() < 2) return Error{"the mount must be named"};
  if (settings.link.password.empty()) return Error{"the source password is missing"};
  // The settings are checked by making the encoder once here: a bad bitrate fails the start.
  const EncoderSettings encoder{settings.link.format, settings.link.bitrate_kbps,
                                static_cast<std::uint32_t>(options_.rate), settings.room,
                                settings.link.name};
  if (auto made = make_encoder(encoder); !made) return made.error();

  // The join below runs under this lock without a deadlock: after a broadcast, live is false only
  // once end_with() has made the thread's last use of the mutex.
  std::lock_guard lock(mutex_);
  if (status_.live) return Error{"a broadcast is already running"};
  // A broadcast that ended on its own (a refusal) left its thread finishing.
  if (sender_.joinable()) sender_.join();
  settings_ = std::move(settings);
  while_set_ = std::move(while_set);
  mixer_ = std::make_unique<recording::TimelineMixer>(
      now_ns,
      recording::TimelineMixerOptions{.rate = options_.rate,
                                      .capacity_frames = static_cast<std::uint32_t>(
                                          options_.rate * (options_.horizon_seconds + 3.5))});
  encoder_.reset();
  pending_.clear();
  connecting_ = false;
  was_connected_ = false;
  next_attempt_ = std::chrono::steady_clock::now();
  retry_wait_ = options_.first_retry;
  frames_sent_ = bytes_handed_ = frames_dropped_ = 0;
  // The feed is shared by successive broadcasts, so its count so far is the base that send_loop()
  // subtracts: 12 here and 15 later shows as 3.
  dropped_at_start_ = feed_.dropped_blocks();
  status_ = BroadcastStatus{};
  status_.live = true;
  attempted_ = false;
  status_.url = listen_url(settings_.link);
  status_.format = format_name(settings_.link.format);
  stopping_ = false;
  feed_.open();
  sender_ = std::thread([this] { send_loop(); });
  return {};
}

// The thread is moved out under the lock but joined outside it, because send_loop() needs the
// mutex to finish. A second call finds no thread and returns without waiting.
void Broadcaster::stop() {
  std::thread sender;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    sender = std::move(sender_);
  }
  wake_.notify_all();
  if (sender.joinable()) sender.join();
}

BroadcastStatus Broadcaster::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

BroadcastStatus Broadcaster::first_outcome(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return attempted_ || !status_.live; });
  return status_;
}

// The sender's own members are dealt with before live turns false. Once stop() has moved the
// thread out of sender_, start() has nothing to join, and live alone keeps it from refilling
// members still in use here.
void Broadcaster::end_with(std::optional<Error> error) {
  feed_.close();
  link_.close();
  encoder_.reset();
  settings_.link.password.clear();
  std::lock_guard lock(mutex_);
  while_set_.reset();  // the session it was bound to may end now
  status_.live = false;
  status_.connected = false;
  status_.next_attempt_ms.reset();
  if (error) status_.error = std::move(error);
  attempted_ = true;
  changed_.notify_all();
}

void Broadcaster::lose_connection(Error error) {
  // What the server never took is not counted as sent.
  bytes_handed_ -= std::min<std::uint64_t>(link_.queued(), bytes_handed_);
  link_.close();
  take_broken_pipe();
  encoder_.reset();
  // These bytes belong to the stream that broke off; the next connection gets a new encoder and a
  // stream from its beginning.
  pending_.clear();
  connecting_ = false;
  next_attempt_ = std::chrono::steady_clock::now() + retry_wait_;
  std::lock_guard lock(mutex_);
  status_.connected = false;
  status_.next_attempt_ms = system_ms_in(retry_wait_);
  status_.error = std::move(error);
  // Doubled only after the wait has been used above: 1, 2, 4, 8 and 16 s by default, then 30 s in
  // place of 32.
  retry_wait_ = std::min(retry_wait_ * 2, options_.longest_retry);
  attempted_ = true;
  changed_.notify_all();
}

bool Broadcaster::connect_step() {
  const auto now = std::chrono::steady_clock::now();
  std::optional<LinkError> failed;
  if (!connecting_) {
    if (now < next_attempt_) return true;
    auto encoder = make_encoder(EncoderSettings{settings_.link.format, settings_.link.bitrate_kbps,
                                                static_cast<std::uint32_t>(options_.rate),
                                                settings_.room, settings_.link.name});
    if (!encoder) {
      end_with(encoder.error());
      return false;
    }
    encoder_ = std::move(*encoder);
    connecting_ = true;
    connecting_since_ = now;
    failed = link_.open(settings_.link);
  } else {
    failed = link_.poll();
    // poll() reports a connection still pending as no error, so this limit is what gives up on a
    // server that stays silent.
    if (!failed && !link_.connected() && now - connecting_since_ > options_.connect_timeout) {
      failed = LinkError{LinkFailure::lost, Error{"the server did not answer"}};
    }
  }
  if (failed) {
    if (failed->kind == LinkFailure::refused) {
      end_with(std::move(failed->error));
      return false;
    }
    lose_connection(std::move(failed->error));
    return true;
  }
  if (!link_.connected()) return true;
  connecting_ = false;
  retry_wait_ = options_.first_retry;
  if (settings_.link.format == StreamFormat::mp3) link_.set_title(settings_.room);
  std::lock_guard lock(mutex_);
  if (was_connected_) ++status_.reconnects;
  was_connected_ = true;
  status_.connected = true;
  status_.next_attempt_ms.reset();
  status_.error.reset();
  attempted_ = true;
  changed_.notify_all();
  return true;
}

void Broadcaster::stream_step(bool last) {
  // With the default horizon, a present at frame 96,000 gives 96,000 - 12,000 = 84,000. The last
  // call takes all up to the mixer's end instead.
  const std::int64_t until =
      last ? mixer_->end_frame()
           : mixer_->frame_at(steady_now_ns()) -
                 static_cast<std::int64_t>(options_.horizon_seconds * options_.rate);
  while (true) {
    // Taken even while offline, so the timeline keeps moving and a new connection starts with
    // current audio instead of a backlog.
    const std::uint32_t taken = mixer_->take_until(until, pcm_.get(), kChunkFrames);
    if (taken == 0) break;
    // Offline, or the server is behind by more than the queue may hold: this audio is lost
    // before it is encoded, so that what is sent stays one whole stream.
    if (!link_.connected() || link_.queued() > options_.most_queued_bytes) {
      frames_dropped_ += taken;
      continue;
    }
    if (auto encoded = encoder_->encode(pcm_.get(), taken, pending_); !encoded) {
      return lose_connection(encoded.error());
    }
    frames_sent_ += taken;
  }
  if (last && link_.connected()) {
    if (auto finished = encoder_->finish(pending_); !finished)
      return lose_connection(finished.error());
  }
  if (!link_.connected()) return;
  // An empty send still writes what the queue holds.
  if (auto failed = link_.send(pending_)) return lose_connection(std::move(failed->error));
  bytes_handed_ += pending_.size();
  pending_.clear();
}

void Broadcaster::send_loop() {
  block_broken_pipe();
  while (true) {
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      // stop() wakes this wait; a cleared while_set_ flag notifies nobody and is seen when the
      // period runs out.
      wake_.wait_for(lock, options_.sender_period, [this] { return stopping_; });
      stopping = stopping_ || (while_set_ && !while_set_->load(std::memory_order_acquire));
    }
    if (stopping) feed_.close();
    feed_.drain(*mixer_);
    if (!link_.connected() && !stopping && !connect_step()) return;
    stream_step(stopping);
    const std::size_t queued = link_.queued();
    {
      std::lock_guard lock(mutex_);
      status_.seconds = static_cast<double>(frames_sent_) / options_.rate;
      status_.bytes_sent = bytes_handed_ - std::min<std::uint64_t>(queued, bytes_handed_);
      status_.handoff_dropped = feed_.dropped_blocks() - dropped_at_start_;
      // Frames round up to whole blocks: 500 dropped frames give (500 + 479) / 480 = 2.
      status_.dropped_blocks =
          status_.handoff_dropped + (frames_dropped_ + kBlockFrames - 1) / kBlockFrames;
    }
    if (stopping) break;
  }
  // What is still queued goes out before the source leaves, for as long as the server takes it.
  const auto give_up = std::chrono::steady_clock::now() + kLastSendWait;
  while (link_.connected() && link_.queued() > 0 && std::chrono::steady_clock::now() < give_up) {
    if (link_.send(std::string())) break;
    // The nonblocking send returns without waiting for the socket, so the pause keeps this loop
    // from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::size_t queued = link_.queued();
  {
    std::lock_guard lock(mutex_);
    status_.bytes_sent = bytes_handed_ - std::min<std::uint64_t>(queued, bytes_handed_);
  }
  end_with(std::nullopt);
  take_broken_pipe();
}

}  // namespace talvora::broadcast
