// A TCP connection to a server on loopback, for tests that talk to one, and a free loopback port
// for a server to take: POSIX sockets or Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvora::test_support {

// Winsock once for the process; nothing to start elsewhere.
inline bool sockets_started() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
#else
  return true;
#endif
}

// A loopback TCP port nothing listens on now (the system's pick); 0 if none could be had.
inline std::uint16_t free_loopback_port() {
  if (!sockets_started()) return 0;
  const auto probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
#ifdef _WIN32
  ::closesocket(probe);
#else
  ::close(probe);
#endif
  return bound ? ntohs(address.sin_port) : 0;
}

class LoopbackStream {
 public:
  explicit LoopbackStream(std::uint16_t port) {
    if (!sockets_started()) return;
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~LoopbackStream() { close(); }
  LoopbackStream(const LoopbackStream&) = delete;
  LoopbackStream& operator=(const LoopbackStream&) = delete;

  bool connected() const { return socket_ != kNone; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), kNoSignal);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // What arrived, up to `size` bytes; 0 once the server has closed the connection, -1 on error.
  long receive(char* buffer, std::size_t size) {
    return static_cast<long>(::recv(socket_, buffer, static_cast<int>(size), 0));
  }

  // Ends a receive() waiting on another thread.
  void shut_down() {
    if (!connected()) return;
#ifdef _WIN32
    ::shutdown(socket_, SD_BOTH);
#else
    ::shutdown(socket_, SHUT_RDWR);
#endif
  }

 private:
#ifdef _WIN32
  using Native = SOCKET;
  static constexpr Native kNone = INVALID_SOCKET;
  static constexpr int kNoSignal = 0;  // Winsock raises no signal
#else
  using Native = int;
  static constexpr Native kNone = -1;
  static constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

  void close() {
    if (!connected()) return;
#ifdef _WIN32
    ::closesocket(socket_);
#else
    ::close(socket_);
#endif
    socket_ = kNone;
  }

  Native socket_ = kNone;
};

}  // namespace talvora::test_support
