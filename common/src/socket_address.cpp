/*
 * Converts socket addresses to and from text and recognises loopback ones, working on the 16 bytes
 * in network order that inet_pton fills and inet_ntop reads. Brackets carry the family: parse sets
 * is_v6 when it sees them and to_string writes them back from is_v6.
 */
#include "socket_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <charconv>

namespace talvora {

SocketAddress SocketAddress::ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                  std::uint16_t port) {
  SocketAddress address;
  // Zeroes the other 12 bytes too, which matters because equality compares the whole array.
  address.address = {a, b, c, d};
  address.port = port;
  return address;
}

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  const Error invalid{"invalid socket address \"" + std::string(text) +
                      "\" (expected IP:PORT, e.g. 127.0.0.1:40000 or [::1]:40000)"};
  SocketAddress address;
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The npos test must come first, since npos + 1 wraps to 0; the size test then guards the read
    // of the colon.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    address.is_v6 = true;
  } else {
    // Splitting at the last colon turns "::1:80" into host "::1", which inet_pton refuses as IPv4,
    // so IPv6 needs its brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // A value too big for unsigned sets error, "80x" stops before the end, and 65536 parses but
  // fails the range test.
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return invalid;
  }
  address.port = static_cast<std::uint16_t>(port);
  // inet_pton wants a terminated string, which a view into the text is not.
  const std::string host_string(host);
  if (inet_pton(address.is_v6 ? AF_INET6 : AF_INET, host_string.c_str(), address.address.data()) !=
      1) {
    return invalid;
  }
  return address;
}

std::string SocketAddress::to_string() const {
  char host[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, address.data(), host, sizeof host);
  // Appended piece by piece: "[" + std::string(...) trips a false -Wrestrict in GCC 12 at -O3.
  std::string text;
  if (is_v6) text.append("[");
  text.append(host);
  if (is_v6) text.append("]");
  text.append(":").append(std::to_string(port));
  return text;
}

bool SocketAddress::is_loopback() const {
  if (!is_v6) return address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 12> kMappedV4Prefix = {0, 0, 0, 0, 0,    0,
                                                                   0, 0, 0, 0, 0xff, 0xff};
  if (address == kLoopbackV6) return true;
  return std::equal(kMappedV4Prefix.begin(), kMappedV4Prefix.end(), address.begin()) &&
         address[12] == 127;
}

}  // namespace talvora
