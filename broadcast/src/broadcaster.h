// Streams what this DJ hears (their own captured audio and the partner's as it was played, laid
// on one timeline like the recording's) live to an Icecast 2 server.
//
// The audio threads call offer() through the broadcast's own SetFeed, so a slow broadcast drops
// its own blocks and never the recording's, and never makes an audio thread wait. The sender
// thread drains the feed every 20 ms, takes what no block can reach any more (a quarter second
// behind), encodes it and queues it on the connection. When the server takes less than it is
// given and the queue passes its bound, the audio is dropped before it is encoded (counted in
// 10 ms blocks), so that the stream stays whole and the delay stays bounded. A lost connection
// is retried with a doubling wait; a refusal (user, password, mount) ends the broadcast at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "icecast_link.h"
#include "result.h"
#include "set_feed.h"
#include "stream_encoder.h"

namespace talvora::broadcast {

struct BroadcasterOptions {
  std::uint32_t ring_slots = 256;  // per source: 2.5 s of 10 ms blocks
  std::chrono::milliseconds sender_period{20};
  double horizon_seconds = 0.25;                // how long a place stays open for a late block
  std::size_t most_queued_bytes = 256 * 1024;   // waiting for the server, then drops
  std::chrono::milliseconds first_retry{1000};  // then doubled for each failed attempt
  std::chrono::milliseconds longest_retry{30000};
  std::chrono::milliseconds connect_timeout{10000};
  double rate = 48000;
};

struct BroadcastSettings {
  LinkSettings link;  // its password is kept by the sender only, never in the status
  std::string room;   // in the stream's title
};

struct BroadcastStatus {
  bool live = false;       // started and not ended (connected or retrying)
  bool connected = false;  // the server is taking the stream now
  std::string url;         // the listeners' address, without credentials
  std::string format;
  double seconds = 0;                // of audio encoded and handed to the server
  std::uint64_t bytes_sent = 0;      // taken by the server
  std::uint64_t dropped_blocks = 0;  // 10 ms blocks not sent (hand-off full, server too slow)
  // Of those, the blocks the audio threads found no room for: the sender fell behind.
  std::uint64_t handoff_dropped = 0;
  std::uint64_t reconnects = 0;
  // While retrying: when the next attempt is (system clock, ms since the epoch).
  std::optional<std::int64_t> next_attempt_ms;
  std::optional<Error> error;  // the last failure: why it is retrying, or why it ended
};

class Broadcaster {
 public:
  explicit Broadcaster(BroadcasterOptions options = {});
  ~Broadcaster();
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  static std::shared_ptr<AudioTap> tap(std::shared_ptr<Broadcaster> broadcaster,
                                       recording::Source source);
  void offer(recording::Source source, const float* interleaved, std::uint32_t frames,
             std::int64_t at_ns) {
    feed_.offer(source, interleaved, frames, at_ns);
  }

  // Checks the settings, then connects on the sender thread and streams what is offered from
  // `now_ns` on, until stop(), a refusal, or (when given) `while_set` clears. The first
  // connection's outcome shows in status().
  Result<void> start(BroadcastSettings settings, std::int64_t now_ns,
                     std::shared_ptr<const std::atomic<bool>> while_set = nullptr);
  // Sends what is left, closes the stream and the connection. Fine when not broadcasting.
  void stop();

  BroadcastStatus status() const;
  // Waits, at most `limit`, until the first attempt has an outcome (connected, refused, or
  // failed and retrying), and returns the status then.
  BroadcastStatus first_outcome(std::chrono::milliseconds limit) const;

 private:
  void send_loop();
  // Each returns false when the broadcast ends.
  bool connect_step();
  void stream_step(bool last);
  void lose_connection(Error error);
  void end_with(std::optional<Error> error);

  BroadcasterOptions options_;
  recording::SetFeed feed_;

  // The sender's own; set up by start() before the thread runs.
  BroadcastSettings settings_;
  std::unique_ptr<recording::TimelineMixer> mixer_;
  std::unique_ptr<float[]> pcm_;
  std::unique_ptr<StreamEncoder> encoder_;
  IcecastLink link_;
  std::string pending_;  // encoded, not handed to the link yet
  std::chrono::steady_clock::time_point next_attempt_;
  std::chrono::steady_clock::time_point connecting_since_;
  std::chrono::milliseconds retry_wait_{0};
  bool connecting_ = false;
  bool was_connected_ = false;
  std::uint64_t frames_sent_ = 0;
  std::uint64_t bytes_handed_ = 0;
  std::uint64_t frames_dropped_ = 0;
  std::uint64_t dropped_at_start_ = 0;
  std::shared_ptr<const std::atomic<bool>> while_set_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  mutable std::condition_variable changed_;
  bool attempted_ = false;  // the first attempt has an outcome
  bool stopping_ = false;
  BroadcastStatus status_;
  std::thread sender_;
};

}  // namespace talvora::broadcast
