// Numeric socket addresses and the parts of the UDP socket that every platform shares.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <charconv>

#include "platform/udp_socket.h"

namespace talvora::platform {

namespace {

// Takes one to five decimal digits and nothing else: from_chars skips no spaces, accepts no sign
// for an unsigned value, and must stop exactly at the end, so "80x" fails. "65536" passes the
// length check and is refused by the range check; "0" is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress address;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length is tested before the character after the bracket is read. "[::1]:" passes here
    // with an empty port, which parse_port then refuses.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    address.is_v6 = true;
    if (inet_pton(AF_INET6, host.c_str(), address.address.data()) != 1) return std::nullopt;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), address.address.data()) != 1) return std::nullopt;
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  address.port = *port;
  return address;
}

std::string SocketAddress::to_string() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its terminator.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, address.data(), buffer, sizeof buffer);
  std::string text;
  if (is_v6) text.append("[");
  text.append(buffer);
  if (is_v6) text.append("]");
  text.append(":").append(std::to_string(port));
  return text;
}

bool SocketAddress::is_loopback() const {
  if (!is_v6) return address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return address == kLoopbackV6;
}

Result<UdpSocket> UdpSocket::bind_any_v4() {
  return bind(SocketAddress{});
}

Result<UdpSocket> UdpSocket::bind_any_like(const SocketAddress& remote) {
  SocketAddress any;
  any.is_v6 = remote.is_v6;
  return bind(any);
}

}  // namespace talvora::platform
