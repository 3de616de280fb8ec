// What the broadcast's tests check against a real Icecast server, whoever started it: the Linux
// tests start Debian's icecast2 themselves, the Windows build's tests run under Wine beside one a
// script started (with_icecast.sh). A listener reads the mount over HTTP and decodes what arrives.
#pragma once

#include <opus/opusfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broadcaster.h"
#include "steady_time.h"
#include "test_support/loopback_stream.h"
#include "test_support/tone_level.h"

namespace talvora::broadcast::checks {

using namespace std::chrono_literals;
using recording::Source;

inline constexpr double kRate = 48000;

// The server under test.
struct Icecast {
  std::uint16_t port = 0;
  std::string password;  // the sources' password
  // The server's log, for failure messages (empty where the test cannot read it).
  std::function<std::string()> log = [] { return std::string(); };

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Reads a mount from its start until the server closes it (the source left).
class Listener {
 public:
  Listener(std::uint16_t port, const std::string& mount) : stream_(port) {
    if (!stream_.connected()) return;
    (void)stream_.send("GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    reader_ = std::thread([this] {
      char buffer[16384];
      long size = 0;
      while ((size = stream_.receive(buffer, sizeof buffer)) > 0) {
        received_.append(buffer, static_cast<std::size_t>(size));
      }
    });
  }
  ~Listener() {
    stream_.shut_down();
    if (reader_.joinable()) reader_.join();
  }

  // The body, once the server has closed the connection.
  std::string body() {
    if (reader_.joinable()) reader_.join();
    const auto end = received_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : received_.substr(end + 4);
  }
  std::string head() const { return received_.substr(0, received_.find("\r\n\r\n")); }

 private:
  test_support::LoopbackStream stream_;
  std::string received_;
  std::thread reader_;
};

// Plays a tone into each side's tap in 10 ms periods, stamped like an audio thread's.
class TonePlayer {
 public:
  TonePlayer(std::shared_ptr<Broadcaster> broadcaster, double own_hz, double partner_hz)
      : taps_{Broadcaster::tap(broadcaster, Source::own),
              Broadcaster::tap(broadcaster, Source::partner)},
        hz_{own_hz, partner_hz} {
    thread_ = std::thread([this] { play(); });
  }
  ~TonePlayer() { halt(); }
  void halt() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void play() {
    constexpr std::uint32_t kFrames = 480;
    std::vector<float> block(2 * kFrames);
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t start_ns = steady_now_ns();
    for (std::int64_t period = 0; running_; ++period) {
      for (int side = 0; side < 2; ++side) {
        for (std::uint32_t i = 0; i < kFrames; ++i) {
          const double t = static_cast<double>(period * kFrames + i) / kRate;
          block[2 * i] = block[2 * i + 1] =
              static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * hz_[side] * t));
        }
        taps_[side]->offer(block.data(), kFrames, start_ns + period * 10'000'000);
      }
      std::this_thread::sleep_until(start + (period + 1) * 10ms);
    }
  }

  std::shared_ptr<AudioTap> taps_[2];
  double hz_[2];
  std::atomic<bool> running_{true};
  std::thread thread_;
};

struct Decoded {
  std::vector<float> left;  // one channel is enough: both sides play on both
  std::string title;
};

inline Decoded decode_ogg_opus(const std::string& bytes) {
  Decoded decoded;
  int error = 0;
  OggOpusFile* file =
      op_open_memory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &error);
  if (file == nullptr) return decoded;
  if (const OpusTags* tags = op_tags(file, -1)) {
    if (const char* title = opus_tags_query(tags, "TITLE", 0)) decoded.title = title;
  }
  std::vector<float> pcm(2 * 5760);
  int read = 0;
  while ((read = op_read_float_stereo(file, pcm.data(), static_cast<int>(pcm.size()))) > 0) {
    for (int i = 0; i < read; ++i) decoded.left.push_back(pcm[2 * i]);
  }
  op_free(file);
  return decoded;
}

// The tone's amplitude in `samples` (Goertzel).
inline double tone_level(const std::vector<float>& samples, std::size_t from, std::size_t count,
                         double hz) {
  from = std::min(from, samples.size());
  return test_support::tone_level(
      std::span(samples).subspan(from, std::min(count, samples.size() - from)), hz);
}

inline BroadcastSettings settings_for(const Icecast& server, const std::string& password) {
  BroadcastSettings settings;
  settings.link.server = *parse_server_url(server.url());
  settings.link.mount = "/set.opus";
  settings.link.password = password;
  settings.link.format = StreamFormat::ogg_opus;
  settings.link.bitrate_kbps = 96;
  settings.link.name = "Back to back";
  settings.link.description = "Two DJs, one set";
  settings.room = "Room ABCD1234";
  return settings;
}

// Ogg Opus: both sides' tones reach a listener, for as long as was streamed, with the room's title.
inline void listener_hears_both_sides_for_the_time_streamed(const Icecast& server) {
  auto broadcaster = std::make_shared<Broadcaster>();
  ASSERT_TRUE(broadcaster->start(settings_for(server, server.password), steady_now_ns()));
  TonePlayer player(broadcaster, 440, 1320);
  const BroadcastStatus first = broadcaster->first_outcome(5s);
  ASSERT_TRUE(first.connected) << (first.error ? first.error->message : "") << server.log();

  Listener listener(server.port, "/set.opus");
  std::this_thread::sleep_for(3s);
  player.halt();
  broadcaster->stop();
  const BroadcastStatus done = broadcaster->status();
  EXPECT_FALSE(done.live);
  EXPECT_FALSE(done.error) << done.error->message;
  EXPECT_EQ(done.dropped_blocks, 0u);
  EXPECT_GT(done.bytes_sent, 0u);

  const std::string body = listener.body();  // ends when the source leaves
  EXPECT_NE(listener.head().find("icy-name:Back to back"), std::string::npos) << listener.head();
  const Decoded decoded = decode_ogg_opus(body);
  EXPECT_EQ(decoded.title, "Room ABCD1234");
  const double heard = static_cast<double>(decoded.left.size()) / kRate;
  EXPECT_NEAR(heard, done.seconds, 0.2);
  EXPECT_NEAR(done.seconds, 3.0, 0.5);  // the wait plus the connection's start, nothing lost
  ASSERT_GT(decoded.left.size(), static_cast<std::size_t>(kRate));

  // A second from the middle: both tones at their level (0.25 each), nothing between them.
  const std::size_t from = decoded.left.size() / 2 - static_cast<std::size_t>(kRate / 2);
  const auto window = static_cast<std::size_t>(kRate);
  EXPECT_NEAR(tone_level(decoded.left, from, window, 440), 0.25, 0.05);
  EXPECT_NEAR(tone_level(decoded.left, from, window, 1320), 0.25, 0.05);
  EXPECT_LT(tone_level(decoded.left, from, window, 880), 0.02);
}

// MP3 carries no tags of its own: the room reaches the server as the stream's title.
inline void mp3_arrives_with_the_room_as_its_title(const Icecast& server) {
  auto broadcaster = std::make_shared<Broadcaster>();
  BroadcastSettings settings = settings_for(server, server.password);
  settings.link.mount = "/set.mp3";
  settings.link.format = StreamFormat::mp3;
  settings.link.bitrate_kbps = 128;
  ASSERT_TRUE(broadcaster->start(settings, steady_now_ns()));
  TonePlayer player(broadcaster, 440, 1320);
  const BroadcastStatus first = broadcaster->first_outcome(5s);
  ASSERT_TRUE(first.connected) << (first.error ? first.error->message : "") << server.log();
  Listener listener(server.port, "/set.mp3");
  std::this_thread::sleep_for(1500ms);

  Listener status(server.port, "/status-json.xsl");
  const std::string report = status.body();
  EXPECT_NE(report.find(R"("title":"Room ABCD1234")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("server_description":"Two DJs, one set")"), std::string::npos) << report;
  player.halt();
  broadcaster->stop();
  const BroadcastStatus done = broadcaster->status();
  const std::string body = listener.body();
  EXPECT_NE(listener.head().find("audio/mpeg"), std::string::npos) << listener.head();
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0xFF);  // an MP3 frame's sync bits
  EXPECT_EQ(static_cast<unsigned char>(body[1]) & 0xE0, 0xE0);
  // The server passes MP3 on in whole blocks of its own: the last few frames may stay behind.
  EXPECT_NEAR(static_cast<double>(body.size()), static_cast<double>(done.bytes_sent),
              0.1 * static_cast<double>(done.bytes_sent));
}

inline void wrong_password_ends_at_once_without_retrying(const Icecast& server) {
  auto broadcaster = std::make_shared<Broadcaster>();
  ASSERT_TRUE(broadcaster->start(settings_for(server, "not-the-password"), steady_now_ns()));
  const BroadcastStatus refused = broadcaster->first_outcome(5s);
  EXPECT_FALSE(refused.live);
  EXPECT_FALSE(refused.next_attempt_ms);
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->message.find("refused"), std::string::npos) << refused.error->message;
  EXPECT_EQ(refused.error->message.find("not-the-password"), std::string::npos);
  EXPECT_EQ(refused.reconnects, 0u);
}

}  // namespace talvora::broadcast::checks
