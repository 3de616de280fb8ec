// A bare link client for tests: one UDP socket on loopback that sends datagrams to a relay and
// reads what the relay delivers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace talvora::rooms::testing {

class UdpPeer {
 public:
  explicit UdpPeer(std::uint16_t relay_port) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    relay_.sin_family = AF_INET;
    relay_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay_.sin_port = htons(relay_port);
  }
  ~UdpPeer() { ::close(socket_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  void send(std::span<const std::uint8_t> bytes) {
    ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&relay_),
             sizeof relay_);
  }

  // The next datagram from the relay within `timeout`.
  std::optional<std::vector<std::uint8_t>> receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
    pollfd waiting{socket_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::array<std::uint8_t, 8192> buffer{};
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t size = ::recvfrom(socket_, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) return std::nullopt;
    // Only the relay's datagrams count, as with a connected client socket.
    if (from.sin_port != relay_.sin_port) return receive(timeout);
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size);
  }

  // Drops whatever is waiting.
  void drain() {
    while (receive(std::chrono::milliseconds(50))) {
    }
  }

 private:
  int socket_ = -1;
  sockaddr_in relay_{};
};

}  // namespace talvora::rooms::testing
