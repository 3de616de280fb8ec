// A loopback UDP client for the relay's socket tests: bound to 127.0.0.1 on a free port, sends
// to the relay, receives with a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "native_socket_address.h"

namespace talvora::relay::testing {

class UdpTestClient {
 public:
  explicit UdpTestClient(const SocketAddress& relay) : relay_(relay) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error("test client socket");
    }
  }
  ~UdpTestClient() { ::close(socket_); }
  UdpTestClient(const UdpTestClient&) = delete;
  UdpTestClient& operator=(const UdpTestClient&) = delete;

  void send(std::span<const std::uint8_t> bytes) const {
    sockaddr_storage relay{};
    const socklen_t length = to_native(relay_, relay);
    ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
             length);
  }

  std::optional<std::vector<std::uint8_t>> receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(65536);
    const ssize_t size = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (size < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(size));
    return buffer;
  }

  // Nothing queued right now. Used after a later datagram has arrived elsewhere, which proves
  // the relay handled everything sent before it (it works through one queue, in order).
  bool nothing_pending() const { return !receive(std::chrono::milliseconds(0)).has_value(); }

 private:
  SocketAddress relay_;
  int socket_ = -1;
};

}  // namespace talvora::relay::testing
