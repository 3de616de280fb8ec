// The room service's --metrics page, scraped after a few requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "rooms_server.h"
#include "test_support.h"

namespace talvora::rooms {
namespace {

TEST(RoomsMetrics, PageCountsRoomsOutcomesAndLatency) {
  // Port 0 lets the system pick free ports, which are read back from the server below.
  auto options = parse_options({"--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0"});
  ASSERT_TRUE(options.ok()) << options.error().message;
  testing::RecordingRelayLink relays;
  testing::ScriptedRandom random;
  ManualTimeSource clock;
  auto server = RoomsServer::start(*options, relays, random, clock);
  ASSERT_TRUE(server.ok()) << server.error().message;
  // Declared after the server, so it is joined before the server is destroyed. The stop at the end
  // makes serve return, without which that join would wait forever.
  std::jthread serving([&] { (*server)->serve(); });
  httplib::Client http("127.0.0.1", (*server)->port());

  // This room is never joined, which accounts for the single waiting room among the two live ones.
  auto waiting = http.Post("/rooms");
  auto playing = http.Post("/rooms");
  ASSERT_TRUE(waiting && playing);
  const std::string code = nlohmann::json::parse(playing->body).at("code");
  EXPECT_EQ(http.Post("/rooms/" + code + "/join")->status, 200);
  EXPECT_EQ(http.Post("/rooms/" + code + "/join")->status, 409);
  EXPECT_EQ(http.Post("/rooms/SHORT/join")->status, 400);

  httplib::Client scraper("127.0.0.1", (*server)->metrics_port());
  auto page = scraper.Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The newline pins the whole value, so "live 2" cannot match "live 20". The duration count of 5
  // is two creations plus three join attempts, refused ones included; the scrape is not in it.
  for (const char* line :
       {"talvora_rooms_live 2\n", "talvora_rooms_waiting 1\n", "talvora_rooms_created_total 2\n",
        "talvora_rooms_joins_total 1\n", "talvora_rooms_rejections_total{reason=\"full\"} 1\n",
        "talvora_rooms_rejections_total{reason=\"invalid_code\"} 1\n",
        "talvora_rooms_rate_limited_total 0\n",
        "talvora_rooms_request_duration_seconds_count 5\n"}) {
    EXPECT_NE(page->body.find(line), std::string::npos) << line << " in\n" << page->body;
  }
  (*server)->stop();
}

}  // namespace
}  // namespace talvora::rooms
