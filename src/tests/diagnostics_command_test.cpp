// The diagnostics report through the bridge, over the in-memory platform: what it holds before,
// during and after a session, and that no secret fed to any of its sources reaches it.
#include "commands/diagnostics_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "bridge/command_bridge.h"
#include "commands/recording_commands.h"
#include "commands/session_commands.h"
#include "diagnostic_log.h"
#include "lib/app_config.h"
#include "platform/memory/memory_platform.h"
#include "platform/udp_socket.h"
#include "runtime/async_runtime.h"
#include "tests/audio_test_support.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;

constexpr std::uint32_t kRekordboxPid = 100;

void set_environment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);  // an empty value removes it
#else
  if (*value == '\0') {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
#endif
}
constexpr std::uint32_t kRoom = 3141592653u;

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.processes->add(kRekordboxPid, "rekordbox.exe");
    world_.audio->play(kRekordboxPid, testing_support::sine(997.0, 0.25f));
    world_.audio->add_endpoint("Auriculares ñ DDJ-FLX4");
    platform::MemoryEndpointOptions unknown_format;
    unknown_format.mix_format = std::nullopt;
    world_.audio->add_endpoint("HDMI", unknown_format);
  }
  void TearDown() override {
    end_session(*state_, 2s);
    std::error_code ignored;
    std::filesystem::remove_all(recordings_, ignored);
  }

  Json call(const std::string& name, const Json& args = Json::object()) {
    std::promise<Result<Json>> answer;
    bridge_.dispatch(name, args, [&answer](Result<Json> reply) { answer.set_value(reply); });
    auto reply = answer.get_future().get();
    if (!reply) ADD_FAILURE() << name << ": " << reply.error().message;
    return reply ? *reply : Json();
  }

  void start(const std::string& device = "Auriculares ñ DDJ-FLX4") {
    const Json reply =
        call("start_b2b", {{"relay", relay_address_}, {"room", kRoom}, {"device", device}});
    ASSERT_TRUE(reply.is_null());
  }

  platform::MemoryPlatform world_ = platform::make_memory_platform();
  platform::UdpSocket relay_ =
      std::move(platform::UdpSocket::bind(*platform::SocketAddress::parse("127.0.0.1:0")).value());
  std::string relay_address_ = relay_.local_address()->to_string();
  std::filesystem::path recordings_ =
      std::filesystem::temp_directory_path() /
      ("talvora-diagnostics-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  AsyncRuntime runtime_{1};
  SessionEnvironment environment_{make_audio_session_workers(), world_.platform(),
                                  &runtime_.context(), [this]() -> Result<std::filesystem::path> {
                                    std::filesystem::create_directories(recordings_);
                                    return recordings_;
                                  }};
  CommandBridge bridge_{state_, environment_};
};

TEST_F(Diagnostics, BeforeAnySessionItNamesTheProgramTheSystemAndTheDevices) {
  print_diagnostic(stderr, "RT: diagnostics test line %d\n", 1);
  const Json report = call("diagnostics");

  EXPECT_EQ(report["version"], config::kVersion);
  EXPECT_TRUE(report["os"]["name"].is_string());
  EXPECT_TRUE(report["os"]["version"].is_string());
#ifdef _WIN32
  EXPECT_TRUE(report["os"]["build"].is_number_unsigned());
#else
  EXPECT_TRUE(report["os"]["build"].is_null());
#endif

  ASSERT_EQ(report["devices"].size(), 2u);
  const Json& controller = report["devices"][0];
  EXPECT_EQ(controller["name"], "Auriculares ñ DDJ-FLX4");
  EXPECT_TRUE(controller["is_controller"]);
  EXPECT_EQ(controller["format"],
            Json({{"sample_rate", 48000}, {"channels", 2}, {"bits", 32}, {"float", true}}));
  EXPECT_TRUE(controller["format_error"].is_null());
  const Json& hdmi = report["devices"][1];
  EXPECT_TRUE(hdmi["is_digital"]);
  EXPECT_TRUE(hdmi["format"].is_null());
  EXPECT_EQ(hdmi["format_error"], "format not available");
  EXPECT_TRUE(report["devices_error"].is_null());

  EXPECT_TRUE(report["session"].is_null());
  EXPECT_EQ(report["capture"]["state"], "none");
  EXPECT_EQ(report["render"]["state"], "none");
  EXPECT_EQ(report["stats"]["state"], "disconnected");
  EXPECT_EQ(report["recording"]["recording"], false);
  ASSERT_FALSE(report["lines"].empty());
  EXPECT_EQ(report["lines"].back(), "RT: diagnostics test line 1");
}

TEST_F(Diagnostics, DuringASessionItShowsTheCaptureThePlaybackAndTheFigures) {
  start();
  ASSERT_TRUE(wait_until([&] {
    const Json report = call("diagnostics");
    return report["capture"]["state"] == "capturing" && report["render"]["state"] == "playing" &&
           report["stats"]["tx_frames"].get<std::uint64_t>() > 10;
  }));
  Json report = call("diagnostics");
  EXPECT_EQ(report["session"]["relay"], relay_address_);
  EXPECT_EQ(report["session"]["active"], true);
  EXPECT_EQ(report["capture"]["pid"], kRekordboxPid);
  EXPECT_EQ(report["render"]["device"], "Auriculares ñ DDJ-FLX4");
  EXPECT_EQ(report["render"]["buffer_frames"], 960);
  EXPECT_EQ(report["stats"]["state"], "connected");
  // The render thread's opening line went through the record.
  const std::string opened = "RX render: 'Auriculares ñ DDJ-FLX4' abierto";
  EXPECT_TRUE(std::any_of(report["lines"].begin(), report["lines"].end(), [&](const Json& line) {
    return line.get<std::string>().starts_with(opened);
  })) << report["lines"].dump(1);

  call("stop");
  ASSERT_TRUE(wait_until([&] { return state_->session.get()->active_workers() == 0; }));
  report = call("diagnostics");
  EXPECT_EQ(report["session"]["active"], false);
  EXPECT_EQ(report["capture"]["state"], "stopped");
  EXPECT_EQ(report["render"]["state"], "stopped");
}

TEST_F(Diagnostics, AFailedPlaybackAndAWaitingCaptureSayWhy) {
  world_.processes->remove(kRekordboxPid);
  start("Altavoz que no existe");
  ASSERT_TRUE(wait_until([&] { return call("diagnostics")["render"]["state"] == "failed"; }));
  const Json report = call("diagnostics");
  EXPECT_EQ(report["render"]["reason"], "Device 'Altavoz que no existe' no encontrado");
  EXPECT_EQ(report["capture"]["state"], "waiting");
  EXPECT_TRUE(report["capture"]["pid"].is_null());
}

// Every source the report reads is given a secret; none may come out, in any field.
TEST_F(Diagnostics, NoSecretFedToItsSourcesComesOut) {
  set_environment("TALVORA_UPDATE_MANIFEST_URL",
                  "https://dj:SECRET-A@updates.example.org/latest.json");
  set_environment("TALVORA_UPDATE_PUBLIC_KEY", "SECRET-B");
  world_.audio->add_endpoint("Salida https://admin:SECRET-C@10.0.0.1/");
  start();
  ASSERT_TRUE(call("start_recording", {{"room_code", "SECRETDD"}})["recording"]);
#ifdef TALVORA_HAS_BROADCAST
  // A broadcast to a server that is not there: retrying, with the source password kept back.
  const Json broadcasting = call("start_broadcast", {{"url", "http://127.0.0.1:9"},
                                                     {"mount", "/live.opus"},
                                                     {"user", "source"},
                                                     {"password", "SECRET-L"},
                                                     {"format", "opus"},
                                                     {"bitrate", 96u},
                                                     {"name", "Back to back"}});
  EXPECT_EQ(broadcasting["live"], true) << broadcasting.dump();
  EXPECT_TRUE(broadcasting["next_attempt_ms"].is_number()) << broadcasting.dump();
  EXPECT_EQ(to_json_text(call("broadcast_status")).find("SECRET"), std::string::npos);
#endif
  ASSERT_TRUE(wait_until([&] { return call("diagnostics")["capture"]["state"] == "capturing"; }));
  // A capture that fails from now on, with a credential in its text: the state carries it.
  world_.processes->remove(kRekordboxPid);
  world_.processes->add(kRekordboxPid + 1, "rekordbox.exe");
  world_.audio->set_open_failure(
      "activation refused by https://u:SECRET-E@h.example/?key=SECRET-F");

  const char* lines[] = {
      "RX: relay control key=SECRET-G\n",
      "RX: store redis://:SECRET-H@10.0.0.2:6379/0 unreachable\n",
      "update: Authorization: Bearer SECRET-I\n",
      "update: \"password\": \"SECRET J\"\n",
      "update: public key RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n",
      "rooms: GET https://rooms.example.org/rooms/ABCD?token=SECRET-K\n",
  };
  for (const char* line : lines) print_diagnostic_text(stderr, line);

  ASSERT_TRUE(wait_until([&] {
    const Json reason = call("diagnostics")["capture"]["reason"];
    return reason.is_string() && reason.get<std::string>().starts_with("activation refused");
  }));
  const std::string text = to_json_text(call("diagnostics"));
  for (const char* secret : {"SECRET", "RWQf6LRCGA9i53", "3141592653"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // What is not secret stays readable.
  for (const char* kept : {"RX: relay control key=***", "redis://***@10.0.0.2:6379/0",
                           "https://rooms.example.org/rooms/ABCD?***", "Auriculares ñ DDJ-FLX4"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " missing from " << text;
  }
  EXPECT_NE(text.find(relay_address_), std::string::npos);
  set_environment("TALVORA_UPDATE_MANIFEST_URL", "");
  set_environment("TALVORA_UPDATE_PUBLIC_KEY", "");
}

}  // namespace
}  // namespace talvora
