// Several service instances on one real redis-server: what must hold for them to act as one
// service (codes, full rooms, expiry, relay closes), and the answer while Redis is away.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "redis_room_state.h"
#include "redis_server.h"
#include "room_service.h"
#include "rooms_server.h"
#include "test_support.h"

namespace talvora::rooms {
namespace {

using namespace std::chrono_literals;
using testing::RecordingRelayLink;
using testing::RedisServer;
using testing::ScriptedRandom;

const std::vector<std::string> kRelays{"127.0.0.1:40000", "127.0.0.1:40001"};

// Codes from a space of 256 and room numbers from 1000: instances drawing from it collide often.
class NarrowRandom final : public RandomSource {
 public:
  std::uint32_t uniform(std::uint32_t) override { return engine_() % 2; }
  std::uint32_t next_u32() override { return 1 + engine_() % 1000; }

 private:
  std::mt19937 engine_{7};  // the same sequence in every instance
};

// One instance: its own relay link and random source, the shared Redis.
struct Instance {
  Instance(const RedisServer& redis, RoomLimits limits = {}, RateLimit create_limit = {0, 0},
           RandomSource* drawn = nullptr) {
    ServiceSettings settings;
    settings.relay_addresses = kRelays;
    settings.rooms = limits;
    settings.create_limit = create_limit;
    settings.join_limit = {0, 0};
    settings.request_limit = {0, 0};
    // Instances of one service share the control key, so their grants carry the same room key.
    settings.room_key_secret.assign(32, 0x5a);
    RedisStateSettings shared;
    shared.relay_names = kRelays;
    shared.rooms = limits;
    shared.limits = {settings.create_limit, settings.join_limit, settings.request_limit};
    service = std::make_unique<RoomService>(
        settings, relays,
        std::make_unique<RedisRoomState>(RedisAddress{"127.0.0.1", redis.port(), 0, ""}, shared,
                                         drawn != nullptr ? *drawn : random),
        clock);
  }

  ScriptedRandom random;  // the same sequence in every instance: their codes collide
  RecordingRelayLink relays;
  ManualTimeSource clock;
  std::unique_ptr<RoomService> service;
};

// A real room service started with these command-line arguments, served on a thread of its own
// until it goes out of scope, and a client to it; `server` stays empty (and `error` says why) when
// the arguments were refused or it could not start.
struct ServedRooms {
  explicit ServedRooms(const std::vector<std::string_view>& arguments) {
    auto options = parse_options(arguments);
    if (!options) {
      error = options.error().message;
      return;
    }
    auto started = RoomsServer::start(*options, relays, random, clock);
    if (!started) {
      error = started.error().message;
      return;
    }
    server = std::move(*started);
    serving = std::jthread([this] { server->serve(); });
    http.emplace("127.0.0.1", server->port());
  }
  ~ServedRooms() {
    if (server) server->stop();  // then `serving` joins, before `server` goes
  }

  RecordingRelayLink relays;
  SodiumRandomSource random;
  SystemTimeSource clock;
  std::unique_ptr<RoomsServer> server;
  std::jthread serving;
  std::optional<httplib::Client> http;
  std::string error;
};

class RedisStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    redis = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis->ready()) << redis->output();
  }
  std::unique_ptr<RedisServer> redis;
};

TEST_F(RedisStore, ConcurrentCreationOnTwoInstancesNeverIssuesACodeTwice) {
  NarrowRandom first_random, second_random;
  Instance first(*redis, {}, {0, 0}, &first_random), second(*redis, {}, {0, 0}, &second_random);
  constexpr int kPerThread = 25;
  std::mutex mutex;
  std::vector<nlohmann::json> grants;
  std::vector<std::jthread> threads;
  // The threads go round by round, so that both instances draw the same codes at about the same
  // time: that race is the point. Left to run freely, one instance could get so far ahead that the
  // other's next draws were all codes already taken, which a store rightly refuses.
  std::barrier round(4);
  for (int thread = 0; thread < 4; ++thread) {
    RoomService& service = *(thread % 2 == 0 ? first : second).service;
    threads.emplace_back([&] {
      for (int index = 0; index < kPerThread; ++index) {
        round.arrive_and_wait();
        const Reply created = service.create("client");
        std::lock_guard lock(mutex);
        EXPECT_EQ(created.status, 201) << created.body;
        grants.push_back(created.body);
      }
    });
  }
  threads.clear();
  std::set<std::string> codes;
  std::set<std::uint32_t> room_ids;
  std::map<std::string, int> per_relay;
  for (const auto& grant : grants) {
    codes.insert(grant.at("code").get<std::string>());
    room_ids.insert(grant.at("room_id").get<std::uint32_t>());
    ++per_relay[grant.at("relay_addr").get<std::string>()];
  }
  EXPECT_EQ(codes.size(), grants.size()) << "a code was issued twice";
  EXPECT_EQ(room_ids.size(), grants.size()) << "a room number was issued twice";
  EXPECT_EQ(first.service->live_rooms(), grants.size());
  // Least-loaded on the shared load, chosen atomically: the relays never differ by more than one.
  EXPECT_LE(std::abs(per_relay[kRelays[0]] - per_relay[kRelays[1]]), 1);
}

TEST_F(RedisStore, JoinRaceOnTwoInstancesAdmitsExactlyOne) {
  Instance first(*redis), second(*redis);
  for (int room = 0; room < 10; ++room) {
    const Reply created = first.service->create("creator");
    ASSERT_EQ(created.status, 201);
    const std::string code = created.body.at("code");
    std::atomic<int> joined{0}, full{0};
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < 6; ++thread) {
      RoomService& service = *(thread % 2 == 0 ? first : second).service;
      threads.emplace_back([&, code] {
        const int status = service.join(code, "joiner").status;
        (status == 200 ? joined : full) += 1;
        EXPECT_TRUE(status == 200 || status == 409) << status;
      });
    }
    threads.clear();
    EXPECT_EQ(joined, 1);
    EXPECT_EQ(full, 5);
    EXPECT_EQ(second.service->status(code, "c").body, nlohmann::json({{"peers", 2}}));
  }
}

TEST_F(RedisStore, RoomCreatedOnOneInstanceIsJoinedPolledAndDeletedThroughTheOther) {
  Instance first(*redis), second(*redis);
  const Reply created = first.service->create("c");
  ASSERT_EQ(created.status, 201);
  const std::string code = created.body.at("code");
  EXPECT_EQ(second.service->status(code, "c").body, nlohmann::json({{"peers", 1}}));
  const Reply joined = second.service->join(code, "j");
  EXPECT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body, created.body);
  EXPECT_EQ(first.service->status(code, "c").body, nlohmann::json({{"peers", 2}}));
  // The other instance picks the other relay: the load is shared.
  const Reply next = second.service->create("c");
  EXPECT_NE(next.body.at("relay_addr"), created.body.at("relay_addr"));

  EXPECT_EQ(second.service->remove(code, "c").status, 200);
  EXPECT_EQ(first.service->remove(code, "c").status, 404);
  EXPECT_EQ(first.service->status(code, "c").status, 404);
  first.service->maintain();
  second.service->maintain();
  EXPECT_TRUE(first.relays.closed.empty());
  ASSERT_EQ(second.relays.closed.size(), 1u) << "closed by the instance that deleted it";
  EXPECT_EQ(second.relays.closed[0].second, created.body.at("room_id").get<std::uint32_t>());
  const auto counts = first.service->counts();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->live, 1u);
  EXPECT_EQ(counts->waiting, 1u);
}

TEST_F(RedisStore, ExpiryHoldsAcrossARestartOfBothInstancesAndClosesOnce) {
  RoomLimits limits;
  limits.unjoined_lifetime = 1s;
  limits.max_lifetime = 2s;
  std::string waiting, playing;
  {
    Instance first(*redis, limits), second(*redis, limits);
    waiting = first.service->create("c").body.at("code");
    playing = second.service->create("c").body.at("code");
    ASSERT_EQ(first.service->join(playing, "j").status, 200);
  }
  Instance first(*redis, limits), second(*redis, limits);
  EXPECT_EQ(first.service->status(waiting, "c").status, 200);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(second.service->status(waiting, "c").status, 404) << "five minutes (here 1 s) waiting";
  EXPECT_EQ(second.service->status(playing, "c").body, nlohmann::json({{"peers", 2}}));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(first.service->status(playing, "c").status, 404) << "12 hours (here 2 s) in all";
  {
    std::jthread one([&] { first.service->maintain(); });
    std::jthread other([&] { second.service->maintain(); });
  }
  EXPECT_EQ(first.relays.closed.size() + second.relays.closed.size(), 2u)
      << "each ended room is closed exactly once";
  EXPECT_EQ(first.service->live_rooms(), 0u);
}

TEST_F(RedisStore, CreationLimitIsSharedByTheInstances) {
  Instance first(*redis, {}, {3, 3}), second(*redis, {}, {3, 3});
  EXPECT_EQ(first.service->create("1.2.3.4").status, 201);
  EXPECT_EQ(second.service->create("1.2.3.4").status, 201);
  EXPECT_EQ(first.service->create("1.2.3.4").status, 201);
  EXPECT_EQ(second.service->create("1.2.3.4").status, 429);
  EXPECT_EQ(first.service->create("5.6.7.8").status, 201);
}

TEST_F(RedisStore, OutageAnswers503AndTheServiceRecoversByItself) {
  ServedRooms rooms({"--listen", "127.0.0.1:0", "--store", redis->url()});
  ASSERT_TRUE(rooms.server) << rooms.error;
  httplib::Client& http = *rooms.http;

  auto created = http.Post("/rooms");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);

  redis->stop();
  for (const char* path : {"/rooms", "/rooms/ABCDEFGH/join"}) {
    auto refused = http.Post(path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(nlohmann::json::parse(refused->body),
              nlohmann::json({{"error", "room store unavailable"}}));
  }

  ASSERT_TRUE(redis->start()) << redis->output();
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 201; ++attempt) {
    std::this_thread::sleep_for(100ms);
    auto again = http.Post("/rooms");
    status = again ? again->status : 0;
  }
  EXPECT_EQ(status, 201) << "no reconnect after Redis came back";
}

// A Redis that requires a password is reached with the one read from --store-password-file and
// refuses (503) a service given the wrong one.
TEST(RedisStorePassword, TheFilesPasswordIsSentAndAWrongOneIsRefused) {
  if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer redis("s3cret-for-the-test");
  ASSERT_TRUE(redis.ready()) << redis.output();
  const std::string folder = ::testing::TempDir();
  for (const auto& [password, expected] :
       {std::pair{"s3cret-for-the-test\n", 201}, std::pair{"not-the-password\n", 503}}) {
    const std::string file = folder + "/redis-password";
    std::ofstream(file, std::ios::trunc) << password;
    ServedRooms rooms(
        {"--listen", "127.0.0.1:0", "--store", redis.url(), "--store-password-file", file});
    ASSERT_TRUE(rooms.server) << rooms.error;
    auto created = rooms.http->Post("/rooms");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, expected) << password;
  }
}

}  // namespace
}  // namespace talvora::rooms
