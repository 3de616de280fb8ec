// Session commands against a local UDP socket standing in for the relay.
#include "commands/session_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "bridge/command_bridge.h"
#include "platform/memory/memory_platform.h"
#include "protocol.h"
#include "runtime/async_runtime.h"
#include "tests/audio_test_support.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddress;
using platform::UdpSocket;

// The socket is bound for the object's whole life, so what a session sends waits in its buffer
// until a test calls drain.
class FakeRelay {
 public:
  // Port 0 lets the system choose a free port; address() is the way to learn which one.
  explicit FakeRelay(const char* local = "127.0.0.1:0")
      : socket_(std::move(UdpSocket::bind(*SocketAddress::parse(local)).value())) {}
  std::string address() const { return socket_.local_address()->to_string(); }

  // Every datagram that arrives within `wait`.
  std::vector<std::vector<std::uint8_t>> drain(std::chrono::milliseconds wait = 100ms) {
    std::vector<std::vector<std::uint8_t>> received;
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
      auto got = socket_.receive(buffer, wait);
      // The wait starts anew for each datagram, so the loop ends at the first silence as long as
      // `wait`. A receive error ends it too, and what came before is still returned.
      if (!got || !got.value()) return received;
      received.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(**got));
    }
  }

 private:
  UdpSocket socket_;
};

// Worker bodies that only idle while their session is alive, so tests can see when they end.
struct IdleWorkers {
  // Both counters are shared with the worker bodies, so a worker that outlasts the fixture still
  // counts on live memory.
  std::shared_ptr<std::atomic<int>> running_workers = std::make_shared<std::atomic<int>>(0);
  // Raised by transmit and never lowered: zero shows that no transmit body ran at all, where
  // running_workers would also be zero after one had ended.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  SessionWorkers make() {
    SessionWorkers workers;
    workers.transmit = [count = running_workers, started = started](SessionCore& session,
                                                                    platform::UdpSocket&) {
      started->fetch_add(1);
      count->fetch_add(1);
      while (session.alive()) std::this_thread::sleep_for(5ms);
      count->fetch_sub(1);
      return Status{};
    };
    // Render is not given the session, so it watches the running flag in its inputs where transmit
    // asks session.alive().
    workers.render = [count = running_workers](RenderInputs inputs) {
      count->fetch_add(1);
      while (inputs.running->load()) std::this_thread::sleep_for(5ms);
      count->fetch_sub(1);
      return Status{};
    };
    return workers;
  }
};

class SessionCommands : public ::testing::Test {
 protected:
  Status start(const std::string& relay, std::uint32_t room = 1) {
    return start_b2b(relay, room, "Speakers", *state_, environment_);
  }
  // Runs after each test here, also those that never start a session, so end_session has to
  // succeed with nothing to end. A worker that needs more than 2 s to finish fails the test.
  void TearDown() override { EXPECT_TRUE(end_session(*state_, 2s)); }
  // Call it only once a start has got as far as making a session; before that the pointer is null.
  // An ended session stays held until a later start replaces it, and the reference is good only
  // that long.
  Session& session() { return *state_->session.get(); }

  FakeRelay relay_;
  IdleWorkers workers_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  // Must stay declared after workers_, because members are initialised in that order and make()
  // reads its counters. The runtime context is null here.
  SessionEnvironment environment_{workers_.make(), {}, nullptr};
};

TEST_F(SessionCommands, StatsBeforeAnySession) {
  const SessionStats stats = get_stats(*state_);
  EXPECT_EQ(stats.tx_frames, 0u);
  // Without a session the levels read 0, not the -90 that a connected session shows before its
  // first level.
  EXPECT_EQ(stats.tx_db, 0.0f);
  EXPECT_EQ(stats.rx_db, 0.0f);
  EXPECT_EQ(stats.latency_ms, 0.0);
  EXPECT_EQ(stats.state, "disconnected");
}

TEST(AtomicLevelFreshness, ALevelNotRefreshedFor300MsReadsSilence) {
  AtomicLevel level(0.0f);
  const auto now = AtomicLevel::Clock::now();
  EXPECT_EQ(level.load_fresh(now + 10s, -90.0f), 0.0f);  // never stored: as created
  level.store(-12.5f);
  // Read after the store, so the real ages are a little over 250 ms and 400 ms. Both keep well
  // clear of the 300 ms limit, one on each side.
  const auto stored = AtomicLevel::Clock::now();
  EXPECT_EQ(level.load_fresh(stored, -90.0f), -12.5f);
  EXPECT_EQ(level.load_fresh(stored + 250ms, -90.0f), -12.5f);
  EXPECT_EQ(level.load_fresh(stored + 400ms, -90.0f), -90.0f);
  // The plain load knows no age and still returns the stored value.
  EXPECT_EQ(level.load(), -12.5f);
}

TEST_F(SessionCommands, StatsReadSilenceOnceLevelsStopComing) {
  ASSERT_TRUE(start(relay_.address()));
  // The idle workers never store a level, so these two values stay and simply grow old.
  session().core().figures.tx_db.store(-8.0f);
  session().core().figures.rx_db.store(-9.0f);
  EXPECT_EQ(get_stats(*state_).tx_db, -8.0f);
  EXPECT_EQ(get_stats(*state_).rx_db, -9.0f);
  std::this_thread::sleep_for(AtomicLevel::kFreshFor + 50ms);
  const SessionStats stats = get_stats(*state_);
  EXPECT_EQ(stats.tx_db, -90.0f);
  EXPECT_EQ(stats.rx_db, -90.0f);
}

TEST_F(SessionCommands, StartSendsOneJoinAndStopOneLeave) {
  ASSERT_TRUE(start(relay_.address(), 258));
  const SessionStats stats = get_stats(*state_);
  EXPECT_EQ(stats.state, "connected");
  EXPECT_EQ(stats.tx_db, -90.0f);
  EXPECT_EQ(stats.rx_db, -90.0f);

  auto received = relay_.drain();
  ASSERT_EQ(received.size(), 1u);
  // Byte 4 is the kind, 1 for a join and 3 for a leave. The room follows with its low byte first:
  // 258 is 1 * 256 + 2, hence 2, 1, 0, 0.
  EXPECT_EQ(received[0], std::vector<std::uint8_t>({'T', 'L', 'V', 'R', 1, 2, 1, 0, 0}));

  stop(*state_);
  EXPECT_EQ(get_stats(*state_).state, "disconnected");
  received = relay_.drain();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::vector<std::uint8_t>({'T', 'L', 'V', 'R', 3, 2, 1, 0, 0}));

  stop(*state_);
  EXPECT_TRUE(relay_.drain().empty()) << "a second stop sends nothing";
}

TEST_F(SessionCommands, SecondStartIsRefusedAndLeavesTheSessionAlone) {
  ASSERT_TRUE(start(relay_.address()));
  // A mark on the running session: nothing else here counts frames, so reading 42 later shows that
  // the same session is still in place.
  session().core().figures.tx_frames.store(42);
  auto second = start(relay_.address());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Ya hay una sesión activa");
  EXPECT_EQ(get_stats(*state_).tx_frames, 42u);
  EXPECT_EQ(get_stats(*state_).state, "connected");
}

TEST_F(SessionCommands, AddressesThatDoNotParseFailBeforeTheSessionCheck) {
  // With a session running, a start that checked for one first would answer "Ya hay una sesión
  // activa". The syntax message therefore proves that the address is parsed earlier.
  ASSERT_TRUE(start(relay_.address()));
  for (const char* relay : {"127.0.0.1", "127.0.0.1:65536", "localhost:40000", "", "1.2.3:80",
                            "[::1]", "127.0.0.1:-1", "127.0.0.1: 80"}) {
    auto result = start(relay);
    ASSERT_FALSE(result) << relay;
    EXPECT_EQ(result.error().message, "invalid socket address syntax") << relay;
  }
  EXPECT_EQ(get_stats(*state_).state, "connected");
}

TEST_F(SessionCommands, AnIpv6RelayGetsAnIpv6Socket) {
  FakeRelay relay_v6("[::1]:0");
  ASSERT_TRUE(start(relay_v6.address(), 258));
  EXPECT_EQ(get_stats(*state_).state, "connected");
  EXPECT_EQ(relay_v6.drain().size(), 1u) << "the join";
  stop(*state_);
  EXPECT_EQ(relay_v6.drain().size(), 1u) << "the leave";
}

TEST_F(SessionCommands, AStartThatFailsLeavesNoSessionBehind) {
  // Port 0 parses but nothing can be sent to it: the first send fails after the session check.
  auto result = start("127.0.0.1:0");
  ASSERT_FALSE(result);
  // An operating system error, not the syntax message, shows that the address was accepted and the
  // send is what failed.
  EXPECT_NE(result.error().message.find("(os error "), std::string::npos) << result.error().message;
  EXPECT_FALSE(session().alive());
  EXPECT_EQ(get_stats(*state_).state, "disconnected");
  EXPECT_EQ(workers_.started->load(), 0);
  ASSERT_TRUE(start(relay_.address())) << "the next start is not refused as a second session";
}

TEST_F(SessionCommands, AStopAfterTheStartWasAskedForWins) {
  // Taken before the stop, as a start records it when it is asked for. Passed on below, it lets
  // start_b2b see that a stop has come in since; the fixture's start() leaves this argument out.
  const std::uint64_t asked_at = state_->stop_requests.load();
  stop(*state_);  // the DJ disconnected before the runtime got to the start
  auto result = start_b2b(relay_.address(), 1, "Speakers", *state_, environment_, asked_at);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "La sesión se detuvo antes de conectar");
  EXPECT_EQ(state_->session.get(), nullptr);
  EXPECT_EQ(get_stats(*state_).state, "disconnected");
  EXPECT_EQ(workers_.started->load(), 0);
  EXPECT_TRUE(relay_.drain().empty()) << "not even a join";
}

TEST_F(SessionCommands, StopsThatOvertakeQueuedStartsLeaveNothingRunning) {
  AsyncRuntime runtime;
  CommandBridge bridge(state_, SessionEnvironment{workers_.make(), {}, &runtime.context()});
  // A busy runtime: the starts wait in its queue while their stops arrive, as when the DJ
  // presses Connect and Disconnect in quick succession.
  std::promise<void> release;
  // A shared future lets both posted jobs wait for the one set_value.
  std::shared_future<void> released = release.get_future().share();
  for (int worker = 0; worker < 2; ++worker) {
    asio::post(runtime.context(), [released] { released.wait(); });
  }
  std::atomic<int> replies{0};
  std::atomic<int> stopped_first{0};
  const Json args =
      Json::parse(R"({"room": 7, "device": "Speakers", "relay": ")" + relay_.address() + "\"}");
  constexpr int kRounds = 50;
  // Each start is followed by its own stop, and release comes only after the last round. All 50
  // starts must therefore be refused, and none may create a session or send a datagram.
  for (int round = 0; round < kRounds; ++round) {
    bridge.dispatch("start_b2b", args, [&](Result<Json> reply) {
      if (!reply && reply.error().message == "La sesión se detuvo antes de conectar") {
        stopped_first.fetch_add(1);
      }
      replies.fetch_add(1);
    });
    bridge.dispatch("stop", Json::object(), [](Result<Json>) {});
  }
  release.set_value();
  // A reply that never comes ends the wait after 10 s and fails the count below, so the test does
  // not hang.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (replies.load() < kRounds && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(replies.load(), kRounds);
  EXPECT_EQ(stopped_first.load(), kRounds);
  EXPECT_EQ(state_->session.get(), nullptr);
  EXPECT_EQ(get_stats(*state_).state, "disconnected");
  EXPECT_EQ(workers_.started->load(), 0);
  EXPECT_TRUE(relay_.drain().empty()) << "no join, no leave";
}

TEST_F(SessionCommands, LostDeviceReadsAsDeviceLostUntilStop) {
  ASSERT_TRUE(start(relay_.address()));
  session().core().end();  // what the render thread does when the endpoint goes away
  // Asked twice because reading the state must not clear it; only the stop turns it into
  // disconnected.
  EXPECT_EQ(get_stats(*state_).state, "device_lost");
  EXPECT_EQ(get_stats(*state_).state, "device_lost");
  stop(*state_);
  EXPECT_EQ(get_stats(*state_).state, "disconnected");
}

TEST_F(SessionCommands, StartAfterALostDeviceClosesTheOldSocketWithoutALeave) {
  ASSERT_TRUE(start(relay_.address(), 5));
  // Discards the first session's join, so the later drain holds only what the second start caused.
  relay_.drain();
  session().core().end();
  ASSERT_TRUE(start(relay_.address(), 6));
  auto received = relay_.drain();
  // A leave for room 5 would make this two datagrams.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0][4], 1) << "only the new session's join";
  EXPECT_EQ(received[0][5], 6);
}

TEST_F(SessionCommands, QuickStopThenStartLeavesNoOldWorker) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(start(relay_.address()));
    // Keeps the first session alive after the second start replaces it in the state, so its worker
    // count can still be read.
    const std::shared_ptr<Session> first = state_->session.get();
    stop(*state_);
    ASSERT_TRUE(start(relay_.address()));
    // The first session's workers have ended and its threads were joined; only the new ones run.
    EXPECT_EQ(first->active_workers(), 0) << "round " << round;
    // At most two, transmit and render, and not exactly two: the new threads may not have counted
    // themselves yet.
    EXPECT_LE(workers_.running_workers->load(), 2) << "round " << round;
    stop(*state_);
    // Waits for the workers to end; without it they could still be in their 5 ms sleep when the
    // count is checked for zero.
    ASSERT_TRUE(session().finish(2s));
    EXPECT_EQ(workers_.running_workers->load(), 0) << "round " << round;
  }
}

TEST_F(SessionCommands, AWorkerStuckPastTheJoinLimitIsLeftBehindAndReported) {
  // Shared with the worker, which by design outlives end_session and goes on reading the flag.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Has to be replaced before the start, which is when the environment is handed over.
  environment_.workers.transmit = [release](SessionCore&, platform::UdpSocket&) {
    while (!release->load()) std::this_thread::sleep_for(5ms);  // deaf to its session's end
    return Status{};
  };
  ASSERT_TRUE(start(relay_.address()));
  ::testing::internal::CaptureStderr();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(end_session(*state_, 200ms));
  // The join limit is 200 ms; the bound of 2 s leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the end did not wait forever";
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("1 worker(s) still running"),
            std::string::npos);
  // Render has seen the end and gone, so the one left is the stuck transmit.
  EXPECT_EQ(session().active_workers(), 1);
  // Needed before TearDown as well, whose end_session expects every worker to finish in time.
  release->store(true);  // the worker still finds its session's core
  EXPECT_TRUE(testing_support::wait_until([&] { return session().active_workers() == 0; }));
}

TEST_F(SessionCommands, ConcurrentStartsLeaveExactlyOneSession) {
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (start(relay_.address())) succeeded.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 1);
  // One join in all: the three refused starts must not have sent anything to the relay.
  EXPECT_EQ(relay_.drain().size(), 1u);
}

// Playback that cannot start reaches the panel: get_stats, as the bridge answers it, reads the
// render thread's failure while the rest of the session goes on.
struct RenderStartCase {
  // Becomes the end of the test's name through the lambda at the suite's instantiation, so it may
  // hold only letters, digits and underscores.
  const char* name;
  std::optional<std::string> endpoint;  // the one output there is; none: its name cannot be read
  std::string device;                   // what the DJ chose
  std::string state;                    // what get_stats reads (its beginning)
};

// Stands apart from the SessionCommands fixture because it runs the real audio workers on the
// in-memory platform, not the idle ones.
class RenderStartFailure : public ::testing::TestWithParam<RenderStartCase> {};

TEST_P(RenderStartFailure, ReachesTheStateThePanelReads) {
  FakeRelay relay;
  platform::MemoryPlatform world = platform::make_memory_platform();
  world.processes->add(100, "rekordbox.exe");
  world.audio->add_endpoint(GetParam().endpoint);
  AsyncRuntime runtime;
  auto state = std::make_shared<AppState>();
  CommandBridge bridge(state, SessionEnvironment{make_audio_session_workers(), world.platform(),
                                                 &runtime.context()});
  // Turns the bridge's callback into a plain call by blocking until the reply arrives. The reply
  // handler refers to the local promise, which that wait keeps alive.
  const auto call = [&](const std::string& name, const Json& args) {
    std::promise<Result<Json>> answered;
    bridge.dispatch(name, args, [&](Result<Json> reply) { answered.set_value(std::move(reply)); });
    return answered.get_future().get();
  };

  const Json args = {{"relay", relay.address()}, {"room", 3u}, {"device", GetParam().device}};
  // The start itself succeeds, since playback fails later on the render thread. That is why the
  // state is polled below.
  ASSERT_TRUE(call("start_b2b", args));
  std::string seen;
  EXPECT_TRUE(testing_support::wait_until([&] {
    seen = call("get_stats", Json::object()).value()["state"].get<std::string>();
    // Only the beginning is compared, because in the unreadable_name case the message goes on
    // after the expected text.
    return seen.starts_with(GetParam().state);
  })) << seen;
  EXPECT_TRUE(testing_support::wait_until([&] { return world.audio->open_streams() == 1; }))
      << "the capture goes on; nothing plays";
  EXPECT_TRUE(call("stop", Json::object()));
  EXPECT_EQ(call("get_stats", Json::object()).value()["state"], "disconnected");
  // There is no TearDown here, so the test itself checks that the workers end.
  EXPECT_TRUE(end_session(*state, 2s));
}

// The second case shows that names are matched by exact case: "speakers" does not find "Speakers".
// In the third the output exists but has no readable name, which gives an error of its own instead
// of "no encontrado".
INSTANTIATE_TEST_SUITE_P(
    Output, RenderStartFailure,
    ::testing::Values(RenderStartCase{"unknown_name", "Speakers", "Headphones",
                                      "rx_error: Device 'Headphones' no encontrado"},
                      RenderStartCase{"name_in_other_case", "Speakers", "speakers",
                                      "rx_error: Device 'speakers' no encontrado"},
                      RenderStartCase{"unreadable_name", std::nullopt, "Speakers",
                                      "rx_error: the name of audio endpoint "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvora
