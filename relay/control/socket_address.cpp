/*
 * Converts between address text and the native socket structures, and recognises loopback
 * addresses. Parsing splits host from port, checks the port, then tries the host as IPv4 and after
 * that as IPv6. The family stored in the result decides how formatting and the loopback test read
 * the storage.
 */
#include "socket_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace talvora::relay {

Result<SocketAddress> parse_socket_address(std::string_view text) {
  const Error invalid{"invalid socket address \"" + std::string(text) +
                      "\" (expected IP:PORT, e.g. 127.0.0.1:40000 or [::1]:40000)"};
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid;
    }
    // For "[::1]:40000" the bracket closes at index 4, so the host is the 3 characters from 1 and
    // the port starts at 6.
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // Exactly one colon is allowed here, so a bare "::1:40000" is refused: its port could be part
    // of the address.
    if (colon == std::string_view::npos || text.find(':') != colon) return invalid;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.begin(), port_text.end(), port);
  // The end check rejects trailing text such as "80x". 70000 fits in an unsigned, so it needs the
  // explicit range test.
  if (port_text.empty() || error != std::errc{} || end != port_text.end() || port > 65535) {
    return invalid;
  }
  // inet_pton needs a terminated string, which a view into the text is not.
  const std::string host_string(host);
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET, host_string.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof(sockaddr_in);
    return address;
  }
  if (inet_pton(AF_INET6, host_string.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return invalid;
}

std::string format_socket_address(const SocketAddress& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    // Appended piece by piece: "[" + std::string(...) trips a false -Wrestrict in GCC 12 at -O3.
    std::string text = "[";
    text.append(host).append("]:").append(std::to_string(ntohs(v6->sin6_port)));
    return text;
  }
  // Reached for any other family, including a default-constructed address.
  return "?";
}

bool is_loopback(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so byte 12 is the first octet.
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace talvora::relay
