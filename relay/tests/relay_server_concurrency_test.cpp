// The socket loop on its own thread: it serves real UDP clients, its counter is read from
// another thread, and a stop request from another thread ends it within the wake interval.
#include "relay_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol.h"
#include "relay_control.h"
#include "udp_test_client.h"

namespace talvora::relay {
namespace {

using namespace std::chrono_literals;
using testing::UdpTestClient;

TEST(RelayServerThread, ServesClientsAndStopsOnRequest) {
  RelayServerOptions options;
  options.listen = SocketAddress::parse("127.0.0.1:0").value();
  options.stats_interval = 0s;
  auto created = RelayServer::create(std::move(options));
  ASSERT_TRUE(created) << created.error().message;
  RelayServer& server = **created;
  std::atomic<bool> stop{false};
  Status result;
  std::thread loop([&] { result = server.run(stop); });

  auto control = ControlClient::connect(server.local_address(), ControlKey{}).value();
  ASSERT_TRUE(control->open_room(11));
  UdpTestClient a(server.local_address());
  UdpTestClient b(server.local_address());
  a.send(protocol::build_join(11));
  b.send(protocol::build_join(11));
  for (std::uint64_t i = 0; i < 100; ++i) {
    const auto ping = protocol::build_ping(11, i);
    a.send(ping);
    const auto received = b.receive();
    ASSERT_TRUE(received.has_value()) << i;
    ASSERT_EQ(protocol::parse_ping_body(*received), i);
  }
  // Read while the loop runs; it counts a batch just after handing it to the kernel.
  EXPECT_GE(server.sent(), 100u);

  // Idle now: the loop sits in its receive and must notice the flag by itself.
  std::this_thread::sleep_for(50ms);
  // Without the bounded wake this join would hang (and the test time out).
  stop.store(true);
  loop.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(server.sent(), 101u);  // the ack and the pings
  EXPECT_EQ(server.core().counters().forwarded, 100u);
}

}  // namespace
}  // namespace talvora::relay
