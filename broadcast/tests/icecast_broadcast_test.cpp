// The broadcast against Debian's Icecast server, started here on loopback with a configuration of
// the test's own: the checks a listener makes (icecast_broadcast_checks.h, shared with the Windows
// build's test), and a server restarted under the source.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "broadcaster.h"
#include "icecast_broadcast_checks.h"
#include "steady_time.h"
#include "test_support/icecast_server.h"

// libshout 2.4.6 does not free a connection's write queue when the connection is dropped with
// bytes still queued (a server gone away): a bounded loss per lost connection, not ours to fix.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:shout_queue_data\n";
}

namespace talvora::broadcast {
namespace {

using namespace std::chrono_literals;
using checks::settings_for;
using checks::TonePlayer;

constexpr const char* kPassword = "tones-on-air";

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
  const auto wait_for = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition(broadcaster->status())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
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

}  // namespace
}  // namespace talvora::broadcast
