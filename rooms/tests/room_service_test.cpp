/*
 * Drives RoomService through its public calls, and HttpApi's routing and origin rules on top of
 * it, without running an HTTP server. The relay link records what it is asked and can be told
 * which relays stay silent. Time moves only when a test advances the manual clock, so limits and
 * lifetimes are checked at exact moments. Relay closes are checked after maintain(), the sweep
 * that deals with ended rooms.
 */
#include "room_service.h"

#include <gtest/gtest.h>

#include "http_api.h"
#include "link_proof.h"
#include "test_support.h"

namespace talvora::rooms {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class RoomServiceTest : public ::testing::Test {
 protected:
  RoomServiceTest() : service(settings(), relays, random, clock) {}

  // Sets no limits or lifetimes, so the tests below run against the defaults and their numbers
  // follow from those.
  static ServiceSettings settings() {
    ServiceSettings result;
    result.relay_addresses = {"127.0.0.1:40000", "127.0.0.1:40001"};
    result.room_key_secret.assign(32, 0x61);
    return result;
  }

  // These three come before service because it goes on using them: members are built in this order
  // and destroyed in reverse.
  testing::ScriptedRandom random;
  testing::RecordingRelayLink relays;
  ManualTimeSource clock;
  RoomService service;
};

TEST_F(RoomServiceTest, CreateOpensTheRoomOnItsRelayAndJoinHandsOutTheSameGrant) {
  const Reply created = service.create("client");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto room_id = created.body.at("room_id").get<std::uint32_t>();
  EXPECT_EQ(created.body.at("relay_addr"), "127.0.0.1:40000");
  // The key the relay derives for itself from the shared secret.
  const auto key = protocol::room_key_hex(protocol::derive_room_key(Bytes(32, 0x61), room_id));
  EXPECT_EQ(created.body.at("room_key"), std::string(key.begin(), key.end()));
  ASSERT_EQ(relays.opened.size(), 1u);
  EXPECT_EQ(relays.opened[0], std::make_pair(std::size_t{0}, room_id));

  const std::string code = created.body.at("code");
  EXPECT_EQ(service.status(code, "c").body, nlohmann::json({{"peers", 1}}));
  const Reply joined = service.join(code, "other");
  EXPECT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body, created.body);
  EXPECT_EQ(service.status(code, "c").body, nlohmann::json({{"peers", 2}}));
  // A room has two places, so a third join is a conflict, not an unknown code.
  EXPECT_EQ(service.join(code, "third").status, 409);
}

TEST_F(RoomServiceTest, SilentRelayIsSkippedAndAllSilentGives503) {
  // The numbers are positions in relay_addresses: 0 is port 40000, 1 is port 40001.
  relays.silent = {0};
  const Reply created = service.create("client");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.body.at("relay_addr"), "127.0.0.1:40001");

  relays.silent = {0, 1};
  const Reply refused = service.create("client");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, nlohmann::json({{"error", "relay unavailable"}}));
  EXPECT_EQ(service.live_rooms(), 1u) << "a refused room leaves nothing behind";
}

TEST_F(RoomServiceTest, SilentRelayRestsBeforeItIsAskedAgain) {
  relays.silent = {0};
  ASSERT_EQ(service.create("client").status, 201);
  ASSERT_EQ(relays.opened.size(), 2u);  // relay 0 failed, relay 1 took the room
  relays.silent = {};
  // At 4 s the new room goes to relay 1 although relay 0 answers again and has no room. One second
  // later the rest is over and relay 0 takes the next one.
  clock.advance(4s);
  ASSERT_EQ(service.create("client").status, 201);
  EXPECT_EQ(relays.opened.back().first, 1u) << "relay 0 is still resting";
  clock.advance(1s);
  ASSERT_EQ(service.create("client").status, 201);
  EXPECT_EQ(relays.opened.back().first, 0u);
}

TEST_F(RoomServiceTest, DeleteAndExpiryCloseTheRelayRoom) {
  // One room for each way to end: deleted, expired while waiting, expired after a join. The
  // waiting room's whole reply is kept because its room_id is compared later.
  const std::string deleted = service.create("client").body.at("code");
  const Reply waiting = service.create("client");
  const std::string joined = service.create("client").body.at("code");
  ASSERT_EQ(service.join(joined, "other").status, 200);

  EXPECT_EQ(service.remove(deleted, "c").status, 200);
  EXPECT_EQ(service.remove(deleted, "c").status, 404);
  EXPECT_EQ(service.status(deleted, "c").status, 404);
  // Callers get 404 as soon as the room is removed; the relay need only have been told once a
  // sweep has run.
  service.maintain();
  ASSERT_EQ(relays.closed.size(), 1u);

  // Exactly 300 s already ends the waiting room, and status() says so before any sweep. The joined
  // room is past its waiting stage, so only the 12 hour limit still applies to it.
  clock.advance(5min);
  EXPECT_EQ(service.status(waiting.body.at("code").get<std::string>(), "c").status, 404);
  EXPECT_EQ(service.status(joined, "c").status, 200);
  service.maintain();
  ASSERT_EQ(relays.closed.size(), 2u);
  EXPECT_EQ(relays.closed[1].second, waiting.body.at("room_id").get<std::uint32_t>());

  // The joined room is now 12 h 5 min old.
  clock.advance(12h);
  EXPECT_EQ(service.status(joined, "c").status, 404);
  service.maintain();
  EXPECT_EQ(relays.closed.size(), 3u);
  EXPECT_EQ(service.live_rooms(), 0u);
}

TEST_F(RoomServiceTest, SilentRelayCostsOneCloseAttemptPerSweep) {
  for (int index = 0; index < 4; ++index) ASSERT_EQ(service.create("c").status, 201);
  relays.silent = {0, 1};
  // Six minutes outlast the five a room may wait, so all four rooms are due in one sweep. closed
  // records attempts, including unanswered ones, hence two entries and not four.
  clock.advance(6min);
  service.maintain();
  EXPECT_EQ(relays.closed.size(), 2u) << "one attempt per relay, the rest skipped";
}

TEST_F(RoomServiceTest, CreateAndJoinAreLimitedPerAddress) {
  // The clock stands still while the loops run, so no refill blurs the counts: they give the burst
  // sizes.
  int created = 0;
  while (service.create("busy").status == 201) ++created;
  EXPECT_EQ(created, 10);
  EXPECT_EQ(service.create("busy").status, 429);
  EXPECT_EQ(service.create("quiet").status, 201);
  // Ten a minute is one token every 6 s, just enough for one more creation.
  clock.advance(6s);
  EXPECT_EQ(service.create("busy").status, 201);

  // Failed lookups use up the allowance too. The code is well formed, so it gets as far as 404; 30
  // joins a minute with a burst of half that gives 15 attempts.
  int attempts = 0;
  while (service.join("NOPE0000", "guesser").status == 404) ++attempts;
  EXPECT_EQ(attempts, 15);
  EXPECT_EQ(service.join("NOPE0000", "guesser").body,
            nlohmann::json({{"error", "too many requests"}}));
  // Looking codes up by status or delete draws on the same allowance.
  EXPECT_EQ(service.status("NOPE0000", "guesser").status, 429);
  EXPECT_EQ(service.remove("NOPE0000", "guesser").status, 429);
}

TEST_F(RoomServiceTest, MalformedCodesAre400) {
  // A code of the wrong length is refused, and so is one of eight characters with a hyphen among
  // them.
  EXPECT_EQ(service.status("short", "c").status, 400);
  EXPECT_EQ(service.join("ABCD-123", "c").status, 400);
  EXPECT_EQ(service.remove("ABCD12345", "c").status, 400);
}

TEST(HttpRouting, PathsAndMethods) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  testing::ScriptedRandom random;
  testing::RecordingRelayLink relays;
  ManualTimeSource clock;
  ServiceSettings settings;
  settings.relay_addresses = {"127.0.0.1:40000"};
  RoomService service(settings, relays, random, clock);
  HttpApi api(service, {});
  // A live room for the two calls after the table, which need a code that exists.
  const std::string code = service.create("c").body.at("code");
  // An unknown path gives 404 and a known path with the wrong method 405. The last two rows are
  // routed correctly and answered by the service: no such room, then a malformed code.
  const std::vector<Case> cases = {
      {"GET", "/health", 200},
      {"HEAD", "/health", 200},
      {"POST", "/health", 405},
      {"GET", "/rooms", 405},
      {"DELETE", "/rooms", 405},
      {"GET", "/rooms/", 404},
      {"GET", "/rooms//status", 404},
      {"GET", "/nowhere", 404},
      {"GET", "/rooms/ABCD1234/status/extra", 404},
      {"POST", "/rooms/ABCD1234/leave", 404},
      {"GET", "/rooms/ABCD1234/join", 405},
      {"PUT", "/rooms/ABCD1234", 405},
      {"PATCH", "/rooms/ABCD1234/status", 405},
      {"GET", "/rooms/ABCD1234/status", 404},
      {"GET", "/rooms/ABC/status", 400},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(api.dispatch(test.method, test.path, "c").status, test.status)
        << test.method << " " << test.path;
  }
  // Status comes before the delete, which ends the room.
  EXPECT_EQ(api.dispatch("GET", "/rooms/" + code + "/status", "c").status, 200);
  EXPECT_EQ(api.dispatch("DELETE", "/rooms/" + code, "c").status, 200);
}

TEST(HttpCors, AnyOriginByDefaultListedOriginsOtherwise) {
  testing::ScriptedRandom random;
  testing::RecordingRelayLink relays;
  ManualTimeSource clock;
  // No relay is configured, since these checks never create a room.
  RoomService service({}, relays, random, clock);
  HttpApi open(service, {});
  EXPECT_EQ(open.allow_origin_for("app://localhost"), "*");
  // An empty origin gets an empty answer even when any origin is allowed.
  EXPECT_EQ(open.allow_origin_for(""), "");

  HttpSettings listed;
  listed.allowed_origins = {"app://localhost", "http://127.0.0.1:5173"};
  HttpApi strict(service, listed);
  // With a list, the matching origin itself is returned, because the CORS header can name only
  // one.
  EXPECT_EQ(strict.allow_origin_for("app://localhost"), "app://localhost");
  EXPECT_EQ(strict.allow_origin_for("http://127.0.0.1:5173"), "http://127.0.0.1:5173");
  EXPECT_EQ(strict.allow_origin_for("https://evil.example"), "");
  // The whole string must match; starting with a listed origin is not enough.
  EXPECT_FALSE(strict.origin_allowed("app://localhost.evil"));
}

}  // namespace
}  // namespace talvora::rooms
