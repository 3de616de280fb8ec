// The Windows build's broadcast under Wine, against Debian's icecast2 running beside Wine:
// with_icecast.sh starts it with a configuration of its own and names its port and sources'
// password in TALVORA_ICECAST_PORT and TALVORA_ICECAST_SOURCE_PASSWORD. Libshout's nonblocking
// connect and send go through Winsock here.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broadcaster.h"
#include "icecast_broadcast_checks.h"
#include "steady_time.h"

namespace talvora::broadcast {
namespace {

using namespace std::chrono_literals;

class WindowsIcecastBroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("TALVORA_ICECAST_PORT");
    const char* password = std::getenv("TALVORA_ICECAST_SOURCE_PASSWORD");
    if (port == nullptr || password == nullptr) {
      GTEST_SKIP() << "no Icecast server: run through broadcast/tests/with_icecast.sh, which "
                      "starts one and sets TALVORA_ICECAST_PORT";
    }
    icecast_.port = static_cast<std::uint16_t>(std::atoi(port));
    icecast_.password = password;
  }
  checks::Icecast icecast_;
};

TEST_F(WindowsIcecastBroadcastTest, ListenerHearsBothSidesForTheTimeStreamed) {
  checks::listener_hears_both_sides_for_the_time_streamed(icecast_);
}

TEST_F(WindowsIcecastBroadcastTest, Mp3ArrivesWithTheRoomAsItsTitle) {
  checks::mp3_arrives_with_the_room_as_its_title(icecast_);
}

TEST_F(WindowsIcecastBroadcastTest, WrongPasswordEndsAtOnceWithoutRetrying) {
  checks::wrong_password_ends_at_once_without_retrying(icecast_);
}

// Winsock reports a refused nonblocking connect differently from POSIX (WSAEWOULDBLOCK first,
// then the failure among the exceptions): it must still be a lost connection, retried, well
// before the connection's own time limit.
TEST_F(WindowsIcecastBroadcastTest, ServerNotListeningIsRetried) {
  checks::Icecast nobody = icecast_;
  nobody.port = test_support::free_loopback_port();
  auto broadcaster = std::make_shared<Broadcaster>();
  ASSERT_TRUE(broadcaster->start(checks::settings_for(nobody, nobody.password), steady_now_ns()));
  const BroadcastStatus first = broadcaster->first_outcome(5s);
  EXPECT_TRUE(first.live);
  EXPECT_FALSE(first.connected);
  ASSERT_TRUE(first.error) << "no outcome within 5 s";
  EXPECT_NE(first.error->message.find("connection to the server failed"), std::string::npos)
      << first.error->message;
  EXPECT_TRUE(first.next_attempt_ms);
  broadcaster->stop();
}

// The server drops the source (its admin's killsource): libshout's next sends fail on Winsock's
// reset connection, which must be a lost connection, retried and reconnected.
TEST_F(WindowsIcecastBroadcastTest, SourceDroppedByTheServerIsReconnected) {
  const char* admin = std::getenv("TALVORA_ICECAST_ADMIN_AUTH");
  ASSERT_NE(admin, nullptr);
  BroadcasterOptions options;
  options.first_retry = 200ms;
  auto broadcaster = std::make_shared<Broadcaster>(options);
  ASSERT_TRUE(
      broadcaster->start(checks::settings_for(icecast_, icecast_.password), steady_now_ns()));
  checks::TonePlayer player(broadcaster, 440, 1320);
  ASSERT_TRUE(broadcaster->first_outcome(5s).connected);
  std::this_thread::sleep_for(500ms);

  test_support::LoopbackStream request(icecast_.port);
  ASSERT_TRUE(
      request.send("GET /admin/killsource?mount=/set.opus HTTP/1.0\r\n"
                   "Authorization: Basic " +
                   std::string(admin) + "\r\n\r\n"));
  const auto wait_for = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition(broadcaster->status())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for([](const BroadcastStatus& s) { return s.reconnects == 1 && s.connected; }))
      << (broadcaster->status().error ? broadcaster->status().error->message : "");
  const BroadcastStatus back = broadcaster->status();
  EXPECT_TRUE(back.live);
  EXPECT_FALSE(back.error);
  player.halt();
  broadcaster->stop();
}

// This build's libshout has no TLS: an https:// server ends the broadcast at once, saying so.
TEST(WindowsBroadcastTls, HttpsServerIsRefusedAtOnce) {
  checks::Icecast server;
  server.port = test_support::free_loopback_port();
  BroadcastSettings settings = checks::settings_for(server, "any");
  settings.link.server = *parse_server_url("https://127.0.0.1:" + std::to_string(server.port));
  auto broadcaster = std::make_shared<Broadcaster>();
  ASSERT_TRUE(broadcaster->start(settings, steady_now_ns()));
  const BroadcastStatus refused = broadcaster->first_outcome(5s);
  EXPECT_FALSE(refused.live);
  EXPECT_FALSE(refused.next_attempt_ms);
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->message.find("https://"), std::string::npos) << refused.error->message;
}

}  // namespace
}  // namespace talvora::broadcast
