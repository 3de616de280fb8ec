// The session's UDP socket on the system's own sockets (POSIX or Winsock) over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/udp_socket.h"

namespace talvora::platform {
namespace {

using namespace std::chrono_literals;

SocketAddress loopback(std::uint16_t port) {
  auto address = SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  return *address;
}

UdpSocket bound() {
  auto socket = UdpSocket::bind(loopback(0));
  EXPECT_TRUE(socket.ok()) << socket.error().message;
  return std::move(socket).value();
}

TEST(UdpSocket, DuplicatesShareOnePortBothWays) {
  UdpSocket session = bound();
  UdpSocket peer = bound();
  auto duplicate = session.duplicate();
  ASSERT_TRUE(duplicate.ok()) << duplicate.error().message;
  const auto session_address = *session.local_address();
  EXPECT_EQ(duplicate->local_address()->port, session_address.port);

  const std::vector<std::uint8_t> hello{1, 2, 3};
  ASSERT_TRUE(duplicate->send_to(hello, *peer.local_address()).ok());
  std::array<std::uint8_t, 16> buffer{};
  SocketAddress from;
  auto received = peer.receive(buffer, 2000ms, &from);
  ASSERT_TRUE(received.ok() && received->has_value());
  EXPECT_EQ(**received, 3u);
  EXPECT_EQ(from.port, session_address.port);  // the duplicate sent from the session's port

  // The answer reaches the original handle; a connected socket sends with send().
  ASSERT_TRUE(peer.connect(session_address).ok());
  ASSERT_TRUE(peer.send(hello).ok());
  received = session.receive(buffer, 2000ms);
  ASSERT_TRUE(received.ok() && received->has_value());
}

TEST(UdpSocket, ReceiveTimesOutAndSurvivesAnUnreachablePeer) {
  UdpSocket session = bound();
  std::array<std::uint8_t, 16> buffer{};
  auto received = session.receive(buffer, 20ms);
  ASSERT_TRUE(received.ok()) << received.error().message;
  EXPECT_FALSE(received->has_value());

  // A port nobody listens on answers with "port unreachable": the next receive must still just
  // wait, as when a relay restarts, and not report a broken socket.
  const auto closed = [] {
    UdpSocket gone = bound();
    return *gone.local_address();
  }();
  const std::vector<std::uint8_t> ping{9};
  (void)session.send_to(ping, closed);
  received = session.receive(buffer, 200ms);
  ASSERT_TRUE(received.ok()) << received.error().message;
  EXPECT_FALSE(received->has_value());
}

TEST(UdpSocket, InterfaceAddressesListLoopbackWithoutPorts) {
  const auto addresses = local_interface_addresses(false);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), SocketAddress::ipv4(127, 0, 0, 1, 0)),
            addresses.end());
  for (const SocketAddress& address : addresses) {
    EXPECT_FALSE(address.is_v6);
    EXPECT_EQ(address.port, 0);
  }
}

}  // namespace
}  // namespace talvora::platform
