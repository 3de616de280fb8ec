// SocketAddress to and from the system's sockaddr records (the same layouts on POSIX and Winsock).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "socket_address.h"

namespace talvora {

// Returns the length of the record written, which differs by family and which socket calls need
// beside the pointer. Clearing the whole storage first leaves the fields not set here, such as the
// IPv6 scope id, at zero.
inline socklen_t to_native(const SocketAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.is_v6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    // Only the port changes byte order; the address bytes are copied as they stand, in network
    // order on both sides.
    v6->sin6_port = htons(address.port);
    std::memcpy(&v6->sin6_addr, address.address.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(address.port);
  std::memcpy(&v4->sin_addr, address.address.data(), 4);
  return sizeof(sockaddr_in);
}

// Any family other than AF_INET6 is read as IPv4, so `native` must already hold a filled IPv4 or
// IPv6 record. The IPv6 scope id is not carried over.
inline SocketAddress from_native(const sockaddr_storage& native) {
  SocketAddress address;
  if (native.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&native);
    address.is_v6 = true;
    address.port = ntohs(v6->sin6_port);
    std::memcpy(address.address.data(), &v6->sin6_addr, 16);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&native);
    address.port = ntohs(v4->sin_port);
    std::memcpy(address.address.data(), &v4->sin_addr, 4);
  }
  return address;
}

}  // namespace talvora
