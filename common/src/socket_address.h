// Numeric socket addresses as the programs take them on their command lines and as the sockets
// report them: "127.0.0.1:40000" or "[::1]:40000". Plain bytes, so code that only compares,
// hashes or classifies addresses needs no socket header (native_socket_address.h converts).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace talvora {

struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;                  // host byte order

  static SocketAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                            std::uint16_t port);
  // A numeric IPv4 address or a bracketed IPv6 address, a colon and a port from 0 to 65535;
  // host names are not looked up.
  static Result<SocketAddress> parse(std::string_view text);

  std::string to_string() const;
  // 127.0.0.0/8, ::1, and IPv4 loopback seen through a dual-stack socket (::ffff:127.x.y.z).
  bool is_loopback() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace talvora
