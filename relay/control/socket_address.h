// Numeric "HOST:PORT" socket addresses ("127.0.0.1:40000", "[::1]:40000") as both servers take
// them on their command lines.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "result.h"

namespace talvora::relay {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Accepts a numeric IPv4 or bracketed IPv6 address and a port from 0 to 65535; no name lookup.
Result<SocketAddress> parse_socket_address(std::string_view text);

// "127.0.0.1:40000" or "[::1]:40000".
std::string format_socket_address(const SocketAddress& address);

// 127.0.0.0/8, ::1, and IPv4 loopback mapped into IPv6 (::ffff:127.x.y.z).
bool is_loopback(const SocketAddress& address);

}  // namespace talvora::relay
