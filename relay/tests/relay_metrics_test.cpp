// The real talvora-relay with --metrics: its counters as a Prometheus page.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string>
#include <thread>

#include "socket_address.h"
#include "test_support/child_process.h"
#include "udp_test_client.h"

namespace talvora::relay {
namespace {

using namespace std::chrono_literals;

// Both ports are given as 0, so the system picks free ones and the test has to read them from the
// relay's output before it can connect.
TEST(RelayMetrics, PageCountsDropsByReasonAndControl) {
  test_support::ChildProcess relay(TALVORA_RELAY_BINARY,
                                   {"--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0"});
  const auto listening = relay.wait_for("listening on ([^,]+),", 10s);
  ASSERT_TRUE(listening) << relay.output();
  const auto metrics_port = relay.wait_for(R"(metrics on port (\d+))");
  ASSERT_TRUE(metrics_port) << relay.output();

  testing::UdpTestClient client(SocketAddress::parse(*listening).value());
  // Nine bytes are enough for a relay header, so it is the unknown magic that gets these two
  // dropped.
  const std::vector<std::uint8_t> junk{'X', 'X', 'X', 'X', 1, 0, 0, 0, 0};
  client.send(junk);
  client.send(junk);
  // A control-magic datagram with a wrong size: refused.
  client.send(std::vector<std::uint8_t>{'T', 'L', 'V', 'C', 1});

  httplib::Client http("127.0.0.1", std::stoi(*metrics_port));
  std::string page;
  // The loop publishes its counters about once a second.
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto answer = http.Get("/metrics");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    page = answer->body;
    // Three datagrams were sent, 2 junk and 1 control. The newline in the search text ends the
    // number, so a total of 30 would not match. Thirty tries 100 ms apart allow about 3 s, enough
    // for several updates at one a second.
    if (page.find("talvora_relay_received_datagrams_total 3\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(page.find("talvora_relay_received_datagrams_total 3\n"), std::string::npos) << page;
  EXPECT_NE(page.find("talvora_relay_dropped_datagrams_total{reason=\"bad_magic\"} 2\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("talvora_relay_control_total{outcome=\"refused\"} 1\n"), std::string::npos)
      << page;
  // Opening was never requested successfully, so the gauge must be present with the value 0.
  EXPECT_NE(page.find("# TYPE talvora_relay_rooms gauge\ntalvora_relay_rooms 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace talvora::relay
