// The broadcast against Debian's Icecast server, started here on loopback with a configuration of
// the test's own: the checks a listener makes (icecast_broadcast_checks.h, shared with the Windows
// build's test), a server restarted under the source, a path to it that stalls and a listener
// that reads nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broadcaster.h"
#include "icecast_broadcast_checks.h"
#include "steady_time.h"
#include "test_support/icecast_server.h"
#include "test_support/stalling_tcp_proxy.h"

// libshout 2.4.6 does not free a connection's write queue when the connection is dropped with
// bytes still queued (a server gone away): a bounded loss per lost connection, not ours to fix.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:shout_queue_data\n";
}

namespace talvora::broadcast {
namespace {

using namespace std::chrono_literals;
using checks::decode_ogg_opus;
using checks::Decoded;
using checks::kRate;
using checks::Listener;
using checks::settings_for;
using checks::TonePlayer;

constexpr const char* kPassword = "tones-on-air";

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
  checks::Icecast icecast() const {
    return {server_.port(), kPassword, [this] { return server_.log(); }};
  }
  test_support::IcecastServer server_{TALVORA_ICECAST_BINARY, kPassword};
};

TEST_F(IcecastBroadcastTest, ListenerHearsBothSidesForTheTimeStreamed) {
  checks::listener_hears_both_sides_for_the_time_streamed(icecast());
}

TEST_F(IcecastBroadcastTest, Mp3ArrivesWithTheRoomAsItsTitle) {
  checks::mp3_arrives_with_the_room_as_its_title(icecast());
}

TEST_F(IcecastBroadcastTest, WrongPasswordEndsAtOnceWithoutRetrying) {
  checks::wrong_password_ends_at_once_without_retrying(icecast());
}

TEST_F(IcecastBroadcastTest, ServerRestartedMidBroadcastIsReconnected) {
  BroadcasterOptions options;
  options.first_retry = 200ms;
  auto broadcaster = std::make_shared<Broadcaster>(options);
  ASSERT_TRUE(broadcaster->start(settings_for(icecast(), kPassword), steady_now_ns()));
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
  // The new connection carries audio again (its first page may take a while on a busy machine).
  const std::uint64_t bytes_before = broadcaster->status().bytes_sent;
  EXPECT_TRUE(wait_for([&](const BroadcastStatus& s) { return s.bytes_sent > bytes_before; }));
  const BroadcastStatus back = broadcaster->status();
  EXPECT_EQ(back.reconnects, 1u);
  EXPECT_FALSE(back.error);
  EXPECT_FALSE(back.next_attempt_ms);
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
  BroadcastSettings settings = settings_for(checks::Icecast{server.port(), kPassword}, kPassword);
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
  BroadcastSettings settings = settings_for(icecast(), kPassword);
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
