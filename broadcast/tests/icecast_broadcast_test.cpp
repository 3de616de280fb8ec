// The broadcast against Debian's Icecast server, started here on loopback with a configuration of
// the test's own: a listener reads the mount over HTTP and decodes what arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <opus/opusfile.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broadcaster.h"
#include "steady_time.h"
#include "test_support/icecast_server.h"
#include "test_support/stalling_tcp_proxy.h"
#include "test_support/tone_level.h"

// libshout 2.4.6 does not free a connection's write queue when the connection is dropped with
// bytes still queued (a server gone away): a bounded loss per lost connection, not ours to fix.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:shout_queue_data\n";
}

namespace talvora::broadcast {
namespace {

using namespace std::chrono_literals;
using recording::Source;
using test_support::connect_loopback;

constexpr const char* kPassword = "tones-on-air";
constexpr double kRate = 48000;

// Reads a mount from its start until the server closes it (the source left).
class Listener {
 public:
  Listener(std::uint16_t port, const std::string& mount) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) return;
    const std::string request = "GET " + mount + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
      char buffer[16384];
      ssize_t size = 0;
      while ((size = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) {
        received_.append(buffer, static_cast<std::size_t>(size));
      }
    });
  }
  ~Listener() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // The body, once the server has closed the connection.
  std::string body() {
    if (reader_.joinable()) reader_.join();
    const auto end = received_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : received_.substr(end + 4);
  }
  std::string head() const { return received_.substr(0, received_.find("\r\n\r\n")); }

 private:
  int fd_ = -1;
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

Decoded decode_ogg_opus(const std::string& bytes) {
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
double tone_level(const std::vector<float>& samples, std::size_t from, std::size_t count,
                  double hz) {
  from = std::min(from, samples.size());
  return test_support::tone_level(
      std::span(samples).subspan(from, std::min(count, samples.size() - from)), hz);
}

BroadcastSettings settings_for(const test_support::IcecastServer& server,
                               const std::string& password) {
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

// The kernel grows a socket's send buffer with its congestion window (to near a megabyte on
// loopback), which hid a stalled path for 16 s at 256 kbit/s: the broadcaster's own sockets to
// `port` (libshout does not hand its socket out, so they are found among the process's descriptors
// by their peer) get a small, fixed one.
int limit_send_buffers_to(std::uint16_t port, int bytes) {
  int limited = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0) ++limited;
  }
  return limited;
}

// Polls the status until `condition` holds; false after `limit`.
template <typename Condition>
bool wait_until(const Broadcaster& broadcaster, std::chrono::seconds limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition(broadcaster.status())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class IcecastBroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.log(); }
  test_support::IcecastServer server_{TALVORA_ICECAST_BINARY, kPassword};
};

TEST_F(IcecastBroadcastTest, ListenerHearsBothSidesForTheTimeStreamed) {
  auto broadcaster = std::make_shared<Broadcaster>();
  ASSERT_TRUE(broadcaster->start(settings_for(server_, kPassword), steady_now_ns()));
  TonePlayer player(broadcaster, 440, 1320);
  const BroadcastStatus first = broadcaster->first_outcome(5s);
  ASSERT_TRUE(first.connected) << (first.error ? first.error->message : "") << server_.log();

  Listener listener(server_.port(), "/set.opus");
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
TEST_F(IcecastBroadcastTest, Mp3ArrivesWithTheRoomAsItsTitle) {
  auto broadcaster = std::make_shared<Broadcaster>();
  BroadcastSettings settings = settings_for(server_, kPassword);
  settings.link.mount = "/set.mp3";
  settings.link.format = StreamFormat::mp3;
  settings.link.bitrate_kbps = 128;
  ASSERT_TRUE(broadcaster->start(settings, steady_now_ns()));
  TonePlayer player(broadcaster, 440, 1320);
  ASSERT_TRUE(broadcaster->first_outcome(5s).connected);
  Listener listener(server_.port(), "/set.mp3");
  std::this_thread::sleep_for(1500ms);

  Listener status(server_.port(), "/status-json.xsl");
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

TEST_F(IcecastBroadcastTest, WrongPasswordEndsAtOnceWithoutRetrying) {
  auto broadcaster = std::make_shared<Broadcaster>();
  ASSERT_TRUE(broadcaster->start(settings_for(server_, "not-the-password"), steady_now_ns()));
  const BroadcastStatus refused = broadcaster->first_outcome(5s);
  EXPECT_FALSE(refused.live);
  EXPECT_FALSE(refused.next_attempt_ms);
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->message.find("refused"), std::string::npos) << refused.error->message;
  EXPECT_EQ(refused.error->message.find("not-the-password"), std::string::npos);
  EXPECT_EQ(refused.reconnects, 0u);
}

TEST_F(IcecastBroadcastTest, ServerRestartedMidBroadcastIsReconnected) {
  BroadcasterOptions options;
  options.first_retry = 200ms;
  auto broadcaster = std::make_shared<Broadcaster>(options);
  ASSERT_TRUE(broadcaster->start(settings_for(server_, kPassword), steady_now_ns()));
  TonePlayer player(broadcaster, 440, 1320);
  ASSERT_TRUE(broadcaster->first_outcome(5s).connected);
  std::this_thread::sleep_for(500ms);

  server_.stop();
  const auto wait_for = [&](auto condition) { return wait_until(*broadcaster, 15s, condition); };
  ASSERT_TRUE(wait_for([](const BroadcastStatus& s) { return !s.connected; }));
  const BroadcastStatus lost = broadcaster->status();
  EXPECT_TRUE(lost.live);
  EXPECT_TRUE(lost.error);
  EXPECT_TRUE(lost.next_attempt_ms);

  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(wait_for([](const BroadcastStatus& s) { return s.connected; })) << server_.log();
  const std::uint64_t bytes_before = broadcaster->status().bytes_sent;
  std::this_thread::sleep_for(500ms);
  const BroadcastStatus back = broadcaster->status();
  EXPECT_EQ(back.reconnects, 1u);
  EXPECT_FALSE(back.error);
  EXPECT_FALSE(back.next_attempt_ms);
  EXPECT_GT(back.bytes_sent, bytes_before);
  player.halt();
  broadcaster->stop();
}

// The path to the server stops taking bytes, as a congested uplink does: past the queue's bound
// the broadcast drops audio before the encoder, while the audio threads' hand-off loses nothing
// (the sender never waits on the server) and the connection stays up; once the path reads again
// the same stream goes on, whole. The proxy's small window, the socket's small send buffer and a
// small queue bound keep what is taken in before the drops to about 100 KB: a few seconds.
TEST(IcecastSlowPathTest, StalledServerCostsDroppedBlocksThenTheStreamGoesOn) {
  // The server must not drop the silent source itself during the stall (a few seconds here).
  test_support::IcecastServer server{TALVORA_ICECAST_BINARY, kPassword, 60};
  ASSERT_TRUE(server.start()) << server.log();
  test_support::StallingTcpProxy proxy(server.port());
  BroadcasterOptions options;
  options.most_queued_bytes = 64 * 1024;  // 2 s at 256 kbit/s
  auto broadcaster = std::make_shared<Broadcaster>(options);
  BroadcastSettings settings = settings_for(server, kPassword);
  settings.link.server.port = proxy.port();
  settings.link.bitrate_kbps = 256;
  ASSERT_TRUE(broadcaster->start(settings, steady_now_ns()));
  TonePlayer player(broadcaster, 440, 1320);
  ASSERT_TRUE(broadcaster->first_outcome(10s).connected) << server.log();
  ASSERT_GE(limit_send_buffers_to(proxy.port(), 16 * 1024), 1);
  Listener listener(server.port(), "/set.opus");  // straight to the server, from the stream's start
  ASSERT_TRUE(
      wait_until(*broadcaster, 30s, [](const BroadcastStatus& s) { return s.seconds >= 1; }));

  proxy.pause_reading();
  ASSERT_TRUE(wait_until(*broadcaster, 45s,
                         [](const BroadcastStatus& s) {
                           return s.dropped_blocks >= 100;  // a second of audio
                         }))
      << broadcaster->status().seconds << " s sent, " << proxy.forwarded() << " bytes passed";
  const BroadcastStatus stalled = broadcaster->status();
  EXPECT_TRUE(stalled.live);
  EXPECT_TRUE(stalled.connected);
  EXPECT_FALSE(stalled.error);
  EXPECT_EQ(stalled.handoff_dropped, 0u);

  proxy.resume_reading();
  const double resumed_at = broadcaster->status().seconds;
  // Audio is encoded again only once the queue is back under its bound.
  ASSERT_TRUE(wait_until(*broadcaster, 30s,
                         [&](const BroadcastStatus& s) { return s.seconds >= resumed_at + 2; }));
  player.halt();
  broadcaster->stop();
  const BroadcastStatus done = broadcaster->status();
  EXPECT_FALSE(done.error) << done.error->message;
  EXPECT_EQ(done.reconnects, 0u);
  EXPECT_EQ(done.handoff_dropped, 0u);

  // What was encoded reached the listener as one stream: the gap is in the audio, not the pages.
  const Decoded decoded = decode_ogg_opus(listener.body());
  EXPECT_NEAR(static_cast<double>(decoded.left.size()) / kRate, done.seconds, 0.2);
}

// A listener that connects with a small window and reads nothing, beside one that reads: the
// server queues for the slow one on its own, so the source drops nothing and the other listener
// gets the whole stream.
TEST_F(IcecastBroadcastTest, SlowListenerDoesNotSlowTheSource) {
  auto broadcaster = std::make_shared<Broadcaster>();
  BroadcastSettings settings = settings_for(server_, kPassword);
  settings.link.bitrate_kbps = 256;
  ASSERT_TRUE(broadcaster->start(settings, steady_now_ns()));
  TonePlayer player(broadcaster, 440, 1320);
  ASSERT_TRUE(broadcaster->first_outcome(5s).connected);

  // A small segment size too, so that the server's send buffer towards it stays small and the
  // backlog waits in the server's own queue for this listener.
  const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small_buffer = 4096;
  const int small_segment = 536;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  ::setsockopt(slow, IPPROTO_TCP, TCP_MAXSEG, &small_segment, sizeof small_segment);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /set.opus HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(slow, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  Listener listener(server_.port(), "/set.opus");

  ASSERT_TRUE(
      wait_until(*broadcaster, 30s, [](const BroadcastStatus& s) { return s.seconds >= 4; }));
  int unread = 0;
  ::ioctl(slow, FIONREAD, &unread);
  player.halt();
  broadcaster->stop();
  ::close(slow);
  const BroadcastStatus done = broadcaster->status();
  EXPECT_FALSE(done.error) << done.error->message;
  EXPECT_EQ(done.dropped_blocks, 0u);
  // The slow listener did hold back: most of what was sent never reached it.
  EXPECT_LT(static_cast<std::uint64_t>(unread), done.bytes_sent / 4);

  const Decoded decoded = decode_ogg_opus(listener.body());
  EXPECT_NEAR(static_cast<double>(decoded.left.size()) / kRate, done.seconds, 0.2);
  EXPECT_GE(done.seconds, 4.0);
}

}  // namespace
}  // namespace talvora::broadcast
