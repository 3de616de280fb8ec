// Two talvora-cli sessions through a running relay with real audio on a private PulseAudio daemon:
// the partner hears the rekordbox process and nothing else, losing its output device ends its
// session as "device_lost", and the sending side follows rekordbox when it starts late or
// restarts.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "../../audio-probe/tests/two_session_rig.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::PulseDaemon;

json stats(testing::CliSession& session) {
  return session.call("get_stats")["ok"];
}

TEST(TwoSessionsOnPulseAudio, PartnerHearsOnlyRekordboxAndLosesItsDevice) {
  auto& daemon = PulseDaemon::instance();
  ASSERT_TRUE(daemon.running());
  const auto folder = daemon.folder();
  ASSERT_TRUE(std::filesystem::exists(testing::build_root() / "cli" / "talvora-cli"));
  ASSERT_TRUE(std::filesystem::exists(testing::build_root() / "relay" / "talvora-relay"));

  // rekordbox and another program play into the same sink, which no session plays on.
  const auto tone440 = testing::make_tone(folder, 440, 60.0, 0.5);
  const auto tone1000 = testing::make_tone(folder, 1000, 60.0, 0.5);
  const auto rekordbox_binary = testing::player_named(folder, "rekordbox.exe");
  const auto other_binary = testing::player_named(folder, "other-player");
  testing::ChildProcess rekordbox(
      rekordbox_binary.string(),
      testing::play_arguments("rekordbox.exe", "fallback_null", tone440));
  testing::ChildProcess other(other_binary.string(),
                              testing::play_arguments("other-player", "fallback_null", tone1000));

  testing::RelayProcess relay(folder);
  ASSERT_NE(relay.port(), 0) << "the relay did not start";
  constexpr std::uint32_t kRoom = 4711;
  ASSERT_TRUE(relay.open_room(kRoom));

  testing::CliSession partner(folder, "partner");  // plays on the controller
  testing::CliSession dj(folder, "dj");
  ASSERT_TRUE(partner.call("get_stats").contains("ok"));  // the console is up, with its runtime
  // Both sessions capture the first rekordbox process found: it must be this test's.
  ASSERT_EQ(partner.call("check_status")["ok"]["rekordbox_pid"], rekordbox.pid())
      << "another process called rekordbox runs on this machine";
  const int idle_threads = testing::thread_count(partner.pid());
  const auto start = [&](testing::CliSession& session, const std::string& device) {
    return session.call("start_b2b",
                        {{"relay", relay.address()}, {"room", kRoom}, {"device", device}});
  };
  const auto logs = [&] {
    return "\npartner:\n" +
           testing::run_shell("cat '" + (folder / "partner.stderr").string() + "'") + "\ndj:\n" +
           testing::run_shell("cat '" + (folder / "dj.stderr").string() + "'");
  };
  const json started_partner = start(partner, "DDJ-FLX4 Speakers");
  const json started_dj = start(dj, "HDMI Digital Output");
  ASSERT_TRUE(started_partner.contains("ok")) << started_partner.dump() << logs();
  ASSERT_TRUE(started_dj.contains("ok")) << started_dj.dump() << logs();

  // Audio flows both ways once both have joined.
  for (int i = 0; i < 100 && stats(partner).value("rx_frames", 0) < 200; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(stats(partner).value("rx_frames", 0), 200) << stats(partner).dump() << logs();
  EXPECT_EQ(stats(partner)["state"], "connected");

  const auto heard = testing::record_monitor("ddj_flx4", 2.5, folder);
  ASSERT_GT(heard.size(), 96000u);
  std::span<const float> last_second(heard.data() + heard.size() - 96000, 96000);
  EXPECT_NEAR(testing::median_tone_amplitude(last_second, 440.0), 0.5, 0.1);
  EXPECT_LT(testing::median_tone_amplitude(last_second, 1000.0), 0.02);

  // The controller is unplugged: its module goes away.
  const std::string module = testing::sink_module("ddj_flx4");
  ASSERT_FALSE(module.empty());
  daemon.pactl("unload-module " + module);
  const auto unplugged = std::chrono::steady_clock::now();
  std::string state;
  while (state != "device_lost" && std::chrono::steady_clock::now() - unplugged < 3s) {
    state = stats(partner).value("state", "");
    if (state != "device_lost") std::this_thread::sleep_for(20ms);
  }
  const auto noticed = std::chrono::steady_clock::now() - unplugged;
  EXPECT_EQ(state, "device_lost");
  EXPECT_LT(noticed, 1s) << "device_lost after "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()
                         << " ms";

  // Every worker of the partner's session ends.
  int threads = testing::thread_count(partner.pid());
  for (int i = 0; i < 100 && threads > idle_threads; ++i) {
    std::this_thread::sleep_for(30ms);
    threads = testing::thread_count(partner.pid());
  }
  EXPECT_LE(threads, idle_threads);

  EXPECT_TRUE(dj.call("stop").contains("ok"));
  partner.close_input();
  dj.close_input();
  // Put the controller back for whatever runs next on this daemon.
  daemon.load_sink("ddj_flx4", "DDJ-FLX4 Speakers");
  testing::run_shell("'" + daemon.script() + "' readers '" + folder.string() + "'");
}

// Waits until `condition` holds, polling every 20 ms; answers how long that took, or none.
std::optional<std::chrono::milliseconds> time_until(const std::function<bool()>& condition,
                                                    std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (condition())
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(TwoSessionsOnPulseAudio, SendingFollowsRekordboxWhenItStartsLateAndRestarts) {
  auto& daemon = PulseDaemon::instance();
  ASSERT_TRUE(daemon.running());
  const auto folder = daemon.folder();
  const auto tone = testing::make_tone(folder, 440, 60.0, 0.5);
  const auto rekordbox_binary = testing::player_named(folder, "rekordbox.exe");
  const auto play = [&] {
    return testing::ChildProcess(rekordbox_binary.string(),
                                 testing::play_arguments("rekordbox.exe", "fallback_null", tone));
  };

  // A folder of its own: the relay's port is read from its log.
  const auto logs = folder / "follow";
  std::filesystem::create_directories(logs);
  testing::RelayProcess relay(logs);
  ASSERT_NE(relay.port(), 0) << "the relay did not start";
  constexpr std::uint32_t kRoom = 4712;
  ASSERT_TRUE(relay.open_room(kRoom));
  testing::CliSession partner(logs, "partner");
  testing::CliSession dj(logs, "dj");
  ASSERT_EQ(dj.call("check_status")["ok"]["rekordbox_running"], false)
      << "another process called rekordbox runs on this machine";
  const auto start = [&](testing::CliSession& session, const std::string& device) {
    return session.call("start_b2b",
                        {{"relay", relay.address()}, {"room", kRoom}, {"device", device}});
  };
  ASSERT_TRUE(start(partner, "DDJ-FLX4 Speakers").contains("ok"));
  ASSERT_TRUE(start(dj, "HDMI Digital Output").contains("ok"));
  const auto frames_sent = [&] { return stats(dj).value("tx_frames", 0); };
  const auto frames_heard = [&] { return stats(partner).value("rx_frames", 0); };
  const auto waiting = [&] {
    return stats(dj)["state"] == "tx_error: rekordbox no está corriendo";
  };

  // No rekordbox: the session stays up, says why nothing is sent, and sends nothing.
  ASSERT_TRUE(time_until(waiting, 3s)) << stats(dj).dump();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(frames_sent(), 0);
  EXPECT_TRUE(waiting());

  // rekordbox starts: its audio goes out (about half a second here; the figure is recorded, the
  // bound only catches a thread that never looks again).
  auto rekordbox = play();
  const auto first = time_until([&] { return frames_sent() > 0; }, 5s);
  ASSERT_TRUE(first) << stats(dj).dump();
  RecordProperty("first_frame_ms", static_cast<int>(first->count()));
  ASSERT_TRUE(time_until([&] { return frames_heard() > 100; }, 5s)) << stats(partner).dump();
  EXPECT_EQ(stats(dj)["state"], "connected");
  EXPECT_GT(stats(dj).value("tx_db", -90.0), -20.0);
  EXPECT_GT(stats(partner).value("rx_db", -90.0), -20.0);

  // rekordbox is killed: sending stops, the state says so, both meters fall to silence.
  const auto killed_pid = rekordbox.pid();
  kill(killed_pid, SIGKILL);
  rekordbox.end();
  ASSERT_TRUE(time_until(waiting, 3s)) << stats(dj).dump();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(stats(dj).value("tx_db", 0.0), -90.0);
  EXPECT_EQ(stats(partner).value("rx_db", 0.0), -90.0);
  const auto sent_before = frames_sent();

  // It is started again, as another process: capture resumes on that one.
  rekordbox = play();
  ASSERT_NE(rekordbox.pid(), killed_pid);
  const auto resumed = time_until([&] { return frames_sent() > sent_before + 100; }, 5s);
  ASSERT_TRUE(resumed) << stats(dj).dump();
  EXPECT_LE(*resumed, 3s) << "resumed after " << resumed->count() << " ms";
  RecordProperty("resumed_ms", static_cast<int>(resumed->count()));
  EXPECT_EQ(stats(dj)["state"], "connected");
  const auto heard = frames_heard();
  ASSERT_TRUE(time_until([&] { return frames_heard() > heard + 100; }, 3s));

  EXPECT_TRUE(dj.call("stop").contains("ok"));
  EXPECT_TRUE(partner.call("stop").contains("ok"));
  partner.close_input();
  dj.close_input();
}

}  // namespace
}  // namespace talvora
