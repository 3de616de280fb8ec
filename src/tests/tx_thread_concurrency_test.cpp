#include "session/tx_thread.h"

#include "session/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/memory/memory_platform.h"
#include "protocol.h"
#include "tests/audio_test_support.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;

// A session whose only worker is the TX thread, on the in-memory platform, sending to a loopback
// socket that stands for the relay.
struct TxFixture : ::testing::Test {
  platform::MemoryPlatform world = platform::make_memory_platform();
  platform::UdpSocket relay =
      platform::UdpSocket::bind(*platform::SocketAddress::parse("127.0.0.1:0")).value();
  std::unique_ptr<Session> session;

  static Status transmit(SessionCore& core, platform::UdpSocket& socket) {
    return run_tx(core, socket);
  }

  // Opens the session and starts its TX thread with `body`; `before_workers` runs once the
  // session reads "connected".
  void start(std::function<Status(SessionCore&, platform::UdpSocket&)> body = transmit,
             const std::function<void()>& before_workers = {}) {
    SessionWorkers workers;
    workers.transmit = std::move(body);
    session = std::make_unique<Session>(
        SessionSettings{relay.local_address().value(), 9, "Out", world.platform(), workers});
    ASSERT_TRUE(session->open());
    ASSERT_TRUE(session->commit());
    if (before_workers) before_workers();
    session->start_workers();
  }

  SessionFigures& figures() { return session->core().figures; }

  // The next audio datagram's header, skipping joins and pings.
  std::optional<protocol::AudioHeader> next_audio(std::chrono::milliseconds limit = 1000ms) {
    std::vector<std::uint8_t> buffer(protocol::kMaxDatagram);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto received = relay.receive(buffer, 50ms);
      if (!received || !*received) continue;
      auto datagram = protocol::parse_relay_datagram({buffer.data(), **received});
      if (datagram && datagram->kind == protocol::Kind::audio) {
        EXPECT_EQ(datagram->room, 9u);
        return protocol::parse_audio_header(datagram->body);
      }
    }
    return std::nullopt;
  }

  void stop_and_wait() {
    session->stop();
    EXPECT_TRUE(session->finish(1000ms));
    EXPECT_EQ(world.audio->open_streams(), 0);
  }
};

TEST_F(TxFixture, OddPacketsAreCutIntoLinkFramesAndLevelsAreKept) {
  world.processes->add(300, "rekordboxAgent.exe");
  world.processes->add(100, "rekordbox.exe");
  start();
  ASSERT_TRUE(wait_until([&] { return world.audio->open_streams() == 1; }));

  // Three packets of 441 frames at an RMS of 1e-6: two link frames, 726 values left over.
  for (int i = 0; i < 3; ++i) world.audio->push_capture_packet(100, std::vector<float>(882, 1e-6f));
  auto first = next_audio();
  auto second = next_audio();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(second->seq, 1u);
  EXPECT_EQ(figures().tx_frames.load(), 2u);
  EXPECT_NEAR(figures().tx_db.load(), -120.0f, 0.01f);

  // 726 waiting + 1194 silent values: two more frames, the second one entirely silent.
  world.audio->push_capture_packet(100, std::vector<float>(1194, 0.0f));
  ASSERT_TRUE(next_audio());
  auto fourth = next_audio();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->seq, 3u);
  EXPECT_EQ(figures().tx_db.load(), -90.0f);
  EXPECT_EQ(world.realtime->registrations(), 1);
  stop_and_wait();
  EXPECT_EQ(figures().state.get(), "disconnected");
}

TEST_F(TxFixture, CapturesTheMainProcessAndSurvivesFailedPackets) {
  world.processes->add(300, "rekordboxAgent.exe");
  world.processes->add(100, "rekordbox.exe");
  world.audio->play(300, testing_support::sine(440.0, 0.5f));  // the helper is not captured
  world.audio->fail_capture_packets(2);
  start();
  ASSERT_TRUE(wait_until([&] { return world.audio->open_streams() == 1; }));
  EXPECT_FALSE(next_audio(200ms));
  world.audio->play(100, testing_support::sine(997.0, 0.5f));
  ASSERT_TRUE(wait_until([&] { return figures().tx_frames.load() >= 20; }));
  EXPECT_NEAR(figures().tx_db.load(), -9.03f, 0.2f);
  stop_and_wait();
}

TEST_F(TxFixture, ThreadSetUpFailureEndsTheThreadWithItsText) {
  world.processes->add(5, "rekordbox.exe");
  world.audio->set_initialize_thread_fails(true);
  start();
  ASSERT_TRUE(wait_until([&] { return session->active_workers() == 0; }));
  EXPECT_EQ(figures().state.get(), "tx_error: COM init failed");
  EXPECT_EQ(figures().tx_frames.load(), 0u);
}

// Without something to capture the session goes on: joins and pings still leave, the state says
// why no audio does, and capture starts as soon as it can.
struct WaitingCase {
  const char* name;
  std::function<void(platform::MemoryPlatform&)> arrange;
  std::function<void(platform::MemoryPlatform&)> mend;
  std::string state;
};

class TxWaitingTest : public TxFixture, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(TxWaitingTest, KeepsTheSessionAndCapturesOnceItCan) {
  GetParam().arrange(world);
  start();
  ASSERT_TRUE(wait_until([&] { return figures().state.get() == GetParam().state; }))
      << figures().state.get();
  EXPECT_EQ(session->active_workers(), 1);
  EXPECT_FALSE(next_audio(300ms));

  GetParam().mend(world);
  world.audio->play(100, testing_support::sine(997.0, 0.5f));
  ASSERT_TRUE(wait_until([&] { return figures().tx_frames.load() >= 10; }, 3000ms));
  EXPECT_EQ(figures().state.get(), "connected");
  stop_and_wait();
}

INSTANTIATE_TEST_SUITE_P(
    SetUp, TxWaitingTest,
    ::testing::Values(WaitingCase{"no_rekordbox", [](auto&) {},
                                  [](auto& world) { world.processes->add(100, "rekordbox.exe"); },
                                  "tx_error: rekordbox no está corriendo"},
                      WaitingCase{
                          "probe_only",
                          [](auto& world) { world.processes->add(5, "rekordbox-probe.exe"); },
                          [](auto& world) { world.processes->add(100, "rekordbox.exe"); },
                          "tx_error: rekordbox no está corriendo"},
                      WaitingCase{"capture_refused",
                                  [](auto& world) {
                                    world.processes->add(100, "rekordbox.exe");
                                    world.audio->set_open_failure(
                                        "loopback activation refused (os error 5)");
                                  },
                                  [](auto& world) { world.audio->set_open_failure(std::nullopt); },
                                  "tx_error: loopback activation refused (os error 5)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TxFixture, FollowsRekordboxThroughARestart) {
  world.processes->add(100, "rekordbox.exe");
  world.audio->play(100, testing_support::sine(997.0, 0.5f));
  start();
  ASSERT_TRUE(wait_until([&] { return figures().tx_frames.load() >= 10; }));

  // rekordbox ends: its capture is closed and the state says so.
  world.audio->stop_playing(100);
  world.processes->remove(100);
  ASSERT_TRUE(wait_until([&] { return world.audio->open_streams() == 0; }, 3000ms));
  // The thread shows it just after closing the capture.
  EXPECT_TRUE(wait_until(
      [&] { return figures().state.get() == "tx_error: rekordbox no está corriendo"; }, 1000ms))
      << figures().state.get();
  const auto sent = figures().tx_frames.load();

  // It comes back under another process id: that one is captured, numbering goes on.
  world.processes->add(200, "rekordbox.exe");
  world.audio->play(200, testing_support::sine(440.0, 0.5f));
  ASSERT_TRUE(wait_until([&] { return figures().tx_frames.load() >= sent + 10; }, 3000ms));
  EXPECT_EQ(figures().state.get(), "connected");
  stop_and_wait();

  // One numbering across both captures, as the partner's receiver expects.
  std::uint32_t expected = 0;
  while (const auto header = next_audio(200ms)) EXPECT_EQ(header->seq, expected++);
  EXPECT_EQ(expected, figures().tx_frames.load());
}

TEST_F(TxFixture, LeavesAnotherWorkersErrorInPlace) {
  start(transmit, [&] { figures().state.set("rx_error: Opus decoder init"); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(figures().state.get(), "rx_error: Opus decoder init");
  stop_and_wait();
}

TEST_F(TxFixture, FailureAfterTheSessionStoppedLeavesTheStateAlone) {
  world.audio->set_initialize_thread_fails(true);
  world.processes->add(5, "rekordbox.exe");
  start([](SessionCore& core, platform::UdpSocket& socket) {
    while (core.alive()) std::this_thread::sleep_for(5ms);
    return run_tx(core, socket);  // fails at once
  });
  session->stop();
  ASSERT_TRUE(session->finish(1000ms));
  EXPECT_EQ(figures().state.get(), "disconnected");
}

}  // namespace
}  // namespace talvora
