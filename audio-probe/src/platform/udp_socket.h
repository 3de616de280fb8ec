// A UDP socket handle of the session. Several handles may name one socket (duplicate()), so that
// every datagram of a session leaves from and arrives at one local port.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "socket_address.h"

namespace talvora::platform {

using talvora::SocketAddress;

// The addresses of this machine's interfaces that are up, of one family (IPv6: global and
// unique-local only), loopback included; ports 0. Empty when they cannot be listed.
std::vector<SocketAddress> local_interface_addresses(bool v6);

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A socket bound to 0.0.0.0:0 (any local IPv4 address, a port chosen by the system).
  static Result<UdpSocket> bind_any_v4();
  // A socket bound to the wildcard address of `remote`'s family, a port chosen by the system.
  static Result<UdpSocket> bind_any_like(const SocketAddress& remote);
  // Binds to a given local address (servers and tests).
  static Result<UdpSocket> bind(const SocketAddress& local);

  bool is_open() const;
  void close();
  // Another handle of the same socket.
  Result<UdpSocket> duplicate() const;
  Status set_nonblocking(bool on);
  Status connect(const SocketAddress& remote);
  Result<SocketAddress> local_address() const;

  Result<std::size_t> send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to);
  // On a connected socket.
  Result<std::size_t> send(std::span<const std::uint8_t> bytes);
  // Waits up to `timeout` for a datagram; an empty optional when none came in time.
  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> into,
                                             std::chrono::milliseconds timeout,
                                             SocketAddress* from = nullptr);

  // The native handle, for adopting the socket into an async runtime.
  std::intptr_t native_handle() const { return handle_; }
  // Gives up ownership of the native handle.
  std::intptr_t release();

 private:
  explicit UdpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace talvora::platform
