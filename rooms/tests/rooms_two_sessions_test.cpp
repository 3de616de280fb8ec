// Two talvora-cli sessions meet through the room service: one creates a room, the other joins
// with its code, and both play through the relay the service opened the room on, with real
// audio on a private PulseAudio daemon. Two more sessions that pick a room number nobody issued
// hear nothing, and nobody hears them.
#include <gtest/gtest.h>
#include <httplib.h>

#include "../../audio-probe/tests/two_session_rig.h"
#include "child_process.h"

namespace talvora::rooms {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json stats(::talvora::testing::CliSession& session) {
  return session.call("get_stats")["ok"];
}

TEST(RoomsTwoSessions, GrantedSessionsHearEachOtherAnUnissuedRoomCarriesNothing) {
  namespace rig = ::talvora::testing;
  const auto build = rig::build_root();
  for (const char* binary : {"cli/talvora-cli", "relay/talvora-relay", "rooms/talvora-rooms"}) {
    if (!std::filesystem::exists(build / binary)) GTEST_SKIP() << binary << " is not built";
  }
  auto& daemon = rig::PulseDaemon::instance();
  ASSERT_TRUE(daemon.running());
  const auto folder = daemon.folder();

  const auto tone = rig::make_tone(folder, 440, 60.0, 0.5);
  const auto rekordbox_binary = rig::player_named(folder, "rekordbox");
  rig::ChildProcess rekordbox(rekordbox_binary.string(),
                              rig::play_arguments("rekordbox", "fallback_null", tone));

  rig::RelayProcess relay(folder);
  ASSERT_NE(relay.port(), 0) << "the relay did not start";
  testing::ChildProcess rooms((build / "rooms/talvora-rooms").string(),
                              {"--listen", "127.0.0.1:0", "--relay", relay.address()});
  const auto rooms_port = rooms.wait_for(R"(listening on http://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(rooms_port) << rooms.output();
  httplib::Client http("127.0.0.1", std::stoi(*rooms_port));

  auto created = http.Post("/rooms");
  ASSERT_TRUE(created && created->status == 201);
  const json grant = json::parse(created->body);
  const std::string code = grant.at("code");
  auto joined = http.Post("/rooms/" + code + "/join");
  ASSERT_TRUE(joined && joined->status == 200);
  EXPECT_EQ(json::parse(joined->body), grant);

  const auto room = grant.at("room_id").get<std::uint32_t>();
  const std::uint32_t unissued = room ^ 0x5A5A5A5Au;
  rig::CliSession dj(folder, "dj");
  rig::CliSession partner(folder, "partner");
  rig::CliSession stranger(folder, "stranger");
  rig::CliSession stranger_partner(folder, "stranger_partner");
  auto start = [](rig::CliSession& session, const std::string& relay_address, std::uint32_t room_id,
                  const std::string& device) {
    return session.call("start_b2b",
                        {{"relay", relay_address}, {"room", room_id}, {"device", device}});
  };
  const std::string relay_address = grant.at("relay_addr");
  ASSERT_TRUE(start(dj, relay_address, room, "HDMI Digital Output").contains("ok"));
  ASSERT_TRUE(start(partner, relay_address, room, "DDJ-FLX4 Speakers").contains("ok"));
  ASSERT_TRUE(start(stranger, relay_address, unissued, "Headphones (USB Audio)").contains("ok"));
  ASSERT_TRUE(
      start(stranger_partner, relay_address, unissued, "Headphones (USB Audio)").contains("ok"));

  for (int i = 0; i < 100 && (stats(partner).value("rx_frames", 0) < 200 ||
                              stats(dj).value("rx_frames", 0) < 200);
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(stats(partner).value("rx_frames", 0), 200) << stats(partner).dump();
  EXPECT_GE(stats(dj).value("rx_frames", 0), 200) << stats(dj).dump();

  // The strangers capture and send like anyone else, yet nothing comes back to either.
  EXPECT_GE(stats(stranger).value("tx_frames", 0), 100) << stats(stranger).dump();
  EXPECT_GE(stats(stranger_partner).value("tx_frames", 0), 100);
  EXPECT_EQ(stats(stranger).value("rx_frames", -1), 0);
  EXPECT_EQ(stats(stranger_partner).value("rx_frames", -1), 0);

  // Deleting the room closes it on the relay: the audio stops arriving.
  auto deleted = http.Delete("/rooms/" + code);
  ASSERT_TRUE(deleted && deleted->status == 200);
  std::this_thread::sleep_for(500ms);
  const int after_delete = stats(partner).value("rx_frames", 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stats(partner).value("rx_frames", 0), after_delete);

  for (auto* session : {&dj, &partner, &stranger, &stranger_partner}) session->call("stop");
}

}  // namespace
}  // namespace talvora::rooms
