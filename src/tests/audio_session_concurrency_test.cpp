// Two sessions on the in-memory platform talking through a running talvora-relay on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include <asio/post.hpp>

#include "commands/recording_commands.h"
#include "commands/session_commands.h"
#include "platform/memory/memory_platform.h"
#include "protocol.h"
#include "runtime/async_runtime.h"
#include "session/session_workers.h"
#include "test_support/flac_reader.h"
#include "tests/audio_test_support.h"
#include "tests/relay_test_process.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;

constexpr std::uint32_t kRoom = 4711;

// Sits between one session and the relay and drops that session's audio datagrams by number.
class LossyForwarder {
 public:
  LossyForwarder(const std::string& relay, std::function<bool(std::uint32_t)> drop)
      : relay_(*platform::SocketAddress::parse(relay)), drop_(std::move(drop)) {
    const auto loopback = *platform::SocketAddress::parse("127.0.0.1:0");
    facing_client_ = platform::UdpSocket::bind(loopback).value();
    facing_relay_ = platform::UdpSocket::bind(loopback).value();
    upstream_ = std::thread([this] { forward_up(); });
    downstream_ = std::thread([this] { forward_down(); });
  }
  ~LossyForwarder() {
    done_ = true;
    upstream_.join();
    downstream_.join();
  }
  std::string address() const { return facing_client_.local_address()->to_string(); }
  int dropped() const { return dropped_.load(); }

 private:
  void forward_up() {
    std::vector<std::uint8_t> buffer(protocol::kMaxDatagram + 1);
    while (!done_) {
      platform::SocketAddress from;
      auto received = facing_client_.receive(buffer, 10ms, &from);
      if (!received || !*received) continue;
      {
        std::lock_guard lock(mutex_);
        client_ = from;
      }
      const std::span<const std::uint8_t> bytes(buffer.data(), **received);
      if (auto datagram = protocol::parse_relay_datagram(bytes);
          datagram && datagram->kind == protocol::Kind::audio &&
          drop_(protocol::parse_audio_header(datagram->body)->seq)) {
        ++dropped_;
        continue;
      }
      (void)facing_relay_.send_to(bytes, relay_);
    }
  }

  void forward_down() {
    std::vector<std::uint8_t> buffer(protocol::kMaxDatagram + 1);
    while (!done_) {
      auto received = facing_relay_.receive(buffer, 10ms);
      if (!received || !*received) continue;
      std::optional<platform::SocketAddress> client;
      {
        std::lock_guard lock(mutex_);
        client = client_;
      }
      if (client) (void)facing_client_.send_to({buffer.data(), **received}, *client);
    }
  }

  platform::SocketAddress relay_;
  std::function<bool(std::uint32_t)> drop_;
  platform::UdpSocket facing_client_;
  platform::UdpSocket facing_relay_;
  std::mutex mutex_;
  std::optional<platform::SocketAddress> client_;
  std::atomic<bool> done_{false};
  std::atomic<int> dropped_{0};
  std::thread upstream_;
  std::thread downstream_;
};

struct Side {
  explicit Side(const std::string& output) {
    world.processes->add(100, "rekordbox.exe");
    endpoint = world.audio->add_endpoint(output);
    device = output;
  }
  platform::MemoryPlatform world = platform::make_memory_platform();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::string endpoint;
  std::string device;

  bool workers_ended() const {
    auto session = state->session.get();
    return !session || session->active_workers() == 0;
  }
  // The figures of the session started last.
  SessionFigures& figures() const { return state->session.get()->core().figures; }
};

class AudioSession : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.open_room(kRoom).ok()); }

  void start(Side& side, const std::string& relay_address, DirectPathOptions direct = {}) {
    SessionEnvironment environment{make_audio_session_workers(), side.world.platform(),
                                   &runtime.context()};
    ASSERT_TRUE(
        start_b2b(relay_address, kRoom, side.device, *side.state, environment, std::nullopt, direct)
            .ok());
  }

  void stop_and_wait(Side& side) {
    stop(*side.state);
    EXPECT_TRUE(wait_until([&] { return side.workers_ended(); }, 2000ms));
  }

  testing_support::RelayProcess relay;
  AsyncRuntime runtime{2};
  Side a{"Auriculares A"};
  Side b{"Auriculares B"};
};

TEST_F(AudioSession, SineArrivesIntactAndTheCountersAgree) {
  a.world.audio->play(100, testing_support::sine(997.0, 0.5f));
  b.world.audio->play(100, testing_support::sine(440.0, 0.25f));
  start(b, relay.address());
  start(a, relay.address());
  EXPECT_EQ(get_stats(*a.state).state, "connected");

  ASSERT_TRUE(wait_until([&] { return b.figures().rx_frames.load() > 150; }));
  ASSERT_TRUE(wait_until([&] { return a.figures().latency_ms.get() > 0.0; }, 4000ms));
  EXPECT_TRUE(wait_until([&] { return b.figures().latency_ms.get() > 0.0; }, 4000ms));

  const auto heard = testing_support::last_left(b.world.audio->played(b.endpoint), 32768);
  ASSERT_EQ(heard.size(), 32768u);
  EXPECT_NEAR(testing_support::peak_frequency(heard), 997.0, 2.0);
  EXPECT_NEAR(testing_support::level_db(heard), -9.03, 1.0);
  EXPECT_NEAR(b.figures().rx_db.load(), -9.03f, 1.0f);
  EXPECT_NEAR(a.figures().tx_db.load(), -9.03f, 0.1f);
  const auto heard_by_a = testing_support::last_left(a.world.audio->played(a.endpoint), 32768);
  EXPECT_NEAR(testing_support::peak_frequency(heard_by_a), 440.0, 2.0);

  // Once A's source falls silent, B has decoded all but the one packet it holds back.
  a.world.audio->stop_playing(100);
  const auto settled = [](const std::atomic<std::uint64_t>& counter) {
    return wait_until([&] {
      const auto before = counter.load();
      std::this_thread::sleep_for(150ms);
      return counter.load() == before;
    });
  };
  ASSERT_TRUE(settled(a.figures().tx_frames));
  ASSERT_TRUE(settled(b.figures().rx_frames));
  const auto sent = static_cast<std::int64_t>(a.figures().tx_frames.load());
  const auto received = static_cast<std::int64_t>(b.figures().rx_frames.load());
  EXPECT_LE(std::abs(sent - received), 3) << sent << " sent, " << received << " decoded";
  stop_and_wait(a);
  EXPECT_EQ(b.figures().fec.load(), 0u);
  EXPECT_EQ(b.figures().plc.load(), 0u);
  stop_and_wait(b);
  EXPECT_EQ(get_stats(*b.state).state, "disconnected");
  EXPECT_EQ(b.world.audio->open_streams(), 0);
}

TEST_F(AudioSession, DroppedPacketsAreRebuiltOrConcealed) {
  // One missing: FEC. Three missing: three concealed. Sixteen missing: eight concealed.
  LossyForwarder lossy(relay.address(), [](std::uint32_t seq) {
    return seq == 150 || (seq >= 250 && seq <= 252) || (seq >= 350 && seq <= 365);
  });
  a.world.audio->play(100, testing_support::sine(997.0, 0.5f));
  start(b, relay.address());
  start(a, lossy.address());

  ASSERT_TRUE(wait_until([&] { return a.figures().tx_frames.load() > 420; }, 10000ms));
  ASSERT_TRUE(wait_until([&] { return b.figures().rx_frames.load() > 390; }));
  EXPECT_EQ(lossy.dropped(), 20);
  EXPECT_EQ(b.figures().fec.load(), 1u);
  EXPECT_EQ(b.figures().plc.load(), 3u + 8u);
  stop_and_wait(a);
  stop_and_wait(b);
}

TEST_F(AudioSession, BothOnOneMachineGoDirectOnLoopbackAndTheRelayCarriesNoMoreAudio) {
  std::atomic<int> through_relay{0};
  LossyForwarder counting(relay.address(), [&](std::uint32_t) {
    ++through_relay;
    return false;
  });
  const DirectPathOptions direct{protocol::RoomKey{1, 2, 3}, false};
  a.world.audio->play(100, testing_support::sine(997.0, 0.5f));
  start(b, relay.address(), direct);
  start(a, counting.address(), direct);
  ASSERT_TRUE(wait_until(
      [&] { return get_stats(*a.state).path == "direct" && get_stats(*b.state).path == "direct"; },
      5000ms));
  EXPECT_GT(get_stats(*a.state).rtt_ms, 0.0);
  std::this_thread::sleep_for(300ms);  // past the switch's time on both paths
  const int relayed = through_relay.load();
  const auto decoded = b.figures().rx_frames.load();
  std::this_thread::sleep_for(1000ms);
  // The relay would carry about 100 of A's packets in that second. A stall of over 25 ms (a slow
  // or loaded machine) may put a few on both paths for a moment, never the stream.
  EXPECT_LE(through_relay.load() - relayed, 10);
  EXPECT_GE(b.figures().rx_frames.load() - decoded, 90u);
  // The switch lost nothing: no packet was concealed.
  EXPECT_EQ(b.figures().plc.load(), 0u);
  EXPECT_EQ(get_stats(*b.state).strangers, 0u);
  stop_and_wait(a);
  stop_and_wait(b);
}

TEST_F(AudioSession, RemovedEndpointEndsTheSessionAsDeviceLost) {
  a.world.audio->play(100, testing_support::sine(997.0, 0.5f));
  start(b, relay.address());
  start(a, relay.address());
  ASSERT_TRUE(wait_until([&] { return b.figures().rx_frames.load() > 50; }));

  b.world.audio->remove_endpoint(b.endpoint);
  ASSERT_TRUE(wait_until([&] { return get_stats(*b.state).state == "device_lost"; }));
  EXPECT_TRUE(wait_until([&] { return b.workers_ended(); }, 2000ms));
  EXPECT_EQ(b.world.audio->open_streams(), 0);
  EXPECT_EQ(get_stats(*b.state).state, "device_lost");

  // The partner's side goes on.
  const auto decoded = a.figures().rx_frames.load();
  EXPECT_EQ(get_stats(*a.state).state, "connected");
  stop_and_wait(a);
  stop(*b.state);
  EXPECT_GE(a.figures().tx_frames.load(), decoded);
}

// The first frame of `samples` from `from` on whose level exceeds `threshold`.
std::optional<std::size_t> first_above(const std::vector<float>& samples, float threshold,
                                       std::size_t from = 0) {
  for (std::size_t i = from; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > threshold) return i;
  }
  return std::nullopt;
}

// B records while both DJs play: the file holds B's own tone and A's as B heard it, at unity
// though B plays A at half level, and A's tone starts in the file where it sounded in B's
// output, measured from where B's own tone starts. A folder that cannot be made is an error and
// the session goes on.
TEST_F(AudioSession, ARecordingHoldsBothSidesAsTheyWereHeard) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("talvora-session-recording-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::ofstream(folder / "a-file") << "not a folder";

  start(b, relay.address());
  start(a, relay.address());
  set_partner_level(*b.state, 0.5f, false);
  const auto refused = start_recording(
      *b.state, "AB", [&] { return Result<fs::path>(folder / "a-file" / "Talvora"); });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("a-file"), std::string::npos) << refused.error().message;
  EXPECT_EQ(get_stats(*b.state).state, "connected");

  // The file's first frame is the moment of the start, taken just after the folder is asked for.
  std::chrono::steady_clock::time_point asked;
  const auto started = start_recording(*b.state, "AB:cd/../12", [&] {
    asked = std::chrono::steady_clock::now();
    return Result(folder);
  });
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(started->recording);
  EXPECT_EQ(started->path.parent_path(), folder);
  EXPECT_TRUE(started->path.filename().string().ends_with(" ABcd12.flac")) << started->path;
  EXPECT_FALSE(start_recording(*b.state, "AB", [&] { return Result(folder); }));

  // B's own tone first, A's a little later, each starting from silence.
  std::this_thread::sleep_for(300ms);
  b.world.audio->play(100, testing_support::sine(440.0, 0.2f));
  std::this_thread::sleep_for(300ms);
  a.world.audio->play(100, testing_support::sine(997.0, 0.5f));
  std::this_thread::sleep_for(1500ms);
  const auto status = stop_recording(*b.state);
  const double wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
  EXPECT_FALSE(status.recording);
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.dropped_blocks, 0u);
  EXPECT_NEAR(status.seconds, wall_seconds, 0.1);

  const auto file = test_support::decode_flac_left(status.path);
  ASSERT_NEAR(static_cast<double>(file.size()) / 48000, status.seconds, 1e-6);
  const auto own_starts = first_above(file, 0.05f);
  ASSERT_TRUE(own_starts);
  EXPECT_NEAR(testing_support::peak_frequency(std::vector<float>(
                  file.begin() + *own_starts, file.begin() + *own_starts + 8192)),
              440.0, 3.0);
  const auto partner_starts = first_above(file, 0.35f, *own_starts);  // only the sum gets there
  ASSERT_TRUE(partner_starts);
  const std::vector<float> both(file.end() - 16384, file.end());
  EXPECT_NEAR(testing_support::level_db(both), 10 * std::log10(0.2 * 0.2 / 2 + 0.5 * 0.5 / 2), 1.0)
      << "the partner at unity";

  // Each side sits where it was heard: B's own tone where it was captured (the capture delivers
  // it in 10 ms packets), A's where it sounded in B's output. The file's first frame lies between
  // the folder's question and the answer (a busy machine can hold the start between them), so
  // each place is bounded from both.
  const auto in_file_ms = [&](std::chrono::steady_clock::time_point at,
                              std::chrono::steady_clock::time_point origin) {
    return std::chrono::duration<double, std::milli>(at - origin).count();
  };
  const auto own_at = *b.world.audio->play_started_at(100);
  EXPECT_GE(*own_starts / 48.0, in_file_ms(own_at, answered) - 2.0);
  EXPECT_LE(*own_starts / 48.0, in_file_ms(own_at, asked) + 15.0);

  const auto played = b.world.audio->played(b.endpoint);
  std::vector<float> played_left(played.size() / 2);
  for (std::size_t i = 0; i < played_left.size(); ++i) played_left[i] = played[2 * i];
  const auto heard_from = first_above(played_left, 0.15f);  // A at half level
  ASSERT_TRUE(heard_from);
  const auto partner_at =
      *b.world.audio->render_started_at(b.endpoint) + 10ms +
      std::chrono::nanoseconds(frames_to_ns(static_cast<std::uint32_t>(*heard_from)));
  EXPECT_GE(*partner_starts / 48.0, in_file_ms(partner_at, answered) + 1.0 - 4.0);
  EXPECT_LE(*partner_starts / 48.0, in_file_ms(partner_at, asked) + 1.0 + 4.0);

  stop_and_wait(a);
  stop_and_wait(b);
  fs::remove_all(folder);
}

// The bridge runs start_b2b on the runtime, where the previous session's receive task runs too:
// while the new start waits for that task to end, the runtime must go on running it.
TEST_F(AudioSession, RestartOnTheRuntimeLetsThePreviousSessionEndFirst) {
  a.world.audio->play(100, testing_support::sine(997.0, 0.5f));
  const auto start_on_runtime = [&] {
    std::promise<Status> started;
    SessionEnvironment environment{make_audio_session_workers(), a.world.platform(),
                                   &runtime.context()};
    asio::post(runtime.context(), [&] {
      started.set_value(start_b2b(relay.address(), kRoom, a.device, *a.state, environment));
    });
    return started.get_future().get();
  };
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(start_on_runtime().ok());
    const std::uint64_t sent = a.figures().tx_frames.load();
    ASSERT_TRUE(wait_until([&] { return a.figures().tx_frames.load() > sent + 3; }));
    stop(*a.state);
  }
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(diagnostics.find("still running after"), std::string::npos) << diagnostics;
  EXPECT_TRUE(wait_until([&] { return a.workers_ended(); }, 2000ms));
}

}  // namespace
}  // namespace talvora
