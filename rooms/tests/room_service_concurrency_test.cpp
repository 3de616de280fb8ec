// The service's operations from many request threads at once, with the maintenance thread
// closing rooms alongside: every room ends exactly once on its relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "room_service.h"
#include "test_support.h"

namespace talvora::rooms {
namespace {

TEST(RoomServiceConcurrency, RequestThreadsAndMaintenanceAgreeOnEveryRoom) {
  testing::RecordingRelayLink relays;
  SodiumRandomSource random;
  ManualTimeSource clock;
  ServiceSettings settings;
  settings.relay_addresses = {"127.0.0.1:40000", "127.0.0.1:40001"};
  settings.create_limit = RateLimit{};  // off: the load comes from few addresses
  settings.join_limit = RateLimit{};
  RoomService service(settings, relays, random, clock);

  std::jthread maintenance(
      [&](std::stop_token stop) { service.run_maintenance(stop, std::chrono::milliseconds(1)); });
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int thread = 0; thread < kThreads; ++thread) {
    clients.emplace_back([&, thread] {
      const std::string client = "client" + std::to_string(thread);
      for (int round = 0; round < kRounds; ++round) {
        const Reply created = service.create(client);
        if (created.status != 201) {
          ++failures;
          continue;
        }
        const std::string code = created.body.at("code");
        if (service.join(code, client).status != 200) ++failures;
        if (service.status(code, client).body != nlohmann::json({{"peers", 2}})) ++failures;
        // Every other room is left to expire instead.
        if (round % 2 == 0 && service.remove(code, client).status != 200) ++failures;
      }
    });
  }
  for (auto& client : clients) client.join();
  clock.advance(std::chrono::hours(13));
  service.maintain();
  maintenance.request_stop();
  maintenance.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(service.live_rooms(), 0u);
  ASSERT_EQ(relays.opened.size(), std::size_t{kThreads * kRounds});
  auto opened = relays.opened;
  auto closed = relays.closed;
  std::sort(opened.begin(), opened.end());
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(opened, closed);
}

}  // namespace
}  // namespace talvora::rooms
