// A TCP proxy on 127.0.0.1 in front of one server, standing for a slow path to it: while paused it
// reads nothing from its clients (what the server sends back still passes).
//
// On loopback an unread receive buffer would take in a lot before the client's sends stop being
// taken, so the listening socket sets a small receive buffer and a small segment size before
// listen(): the accepted sockets inherit both and announce a small window. The client's own send
// buffer still grows with its congestion window (to about a megabyte on loopback); a test that
// needs the stall felt within seconds gives that socket a fixed SO_SNDBUF as well.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace talvora::test_support {

class StallingTcpProxy {
 public:
  explicit StallingTcpProxy(std::uint16_t server_port, int receive_buffer = 4096,
                            int segment_size = 536)
      : server_port_(server_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    ::setsockopt(listen_, IPPROTO_TCP, TCP_MAXSEG, &segment_size, sizeof segment_size);
    sockaddr_in address = loopback(0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listen_, 8);
    wake_ = ::eventfd(0, EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingTcpProxy() {
    running_ = false;
    wake();
    thread_.join();
    for (Pair& pair : pairs_) {
      ::close(pair.client);
      ::close(pair.server);
    }
    ::close(listen_);
    ::close(wake_);
  }
  StallingTcpProxy(const StallingTcpProxy&) = delete;
  StallingTcpProxy& operator=(const StallingTcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void pause_reading() {
    paused_ = true;
    wake();
  }
  void resume_reading() {
    paused_ = false;
    wake();
  }
  // Bytes taken from the clients (for the server).
  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t accepted() const { return accepted_.load(); }

 private:
  // One client's connection and the proxy's own to the server, with what waits to be written to
  // each (nothing more is read from a side while the other has bytes waiting).
  struct Pair {
    int client = -1;
    int server = -1;
    std::string to_server;
    std::string to_client;
    bool done = false;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void accept_one() {
    const int client = ::accept(listen_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(server_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    pairs_.push_back(Pair{client, server, {}, {}, false});
    ++accepted_;
  }

  // Reads what `from` has into `into`; false once it is closed.
  static bool read_into(int from, std::string& into) {
    char buffer[16384];
    const ssize_t size = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (size > 0) into.append(buffer, static_cast<std::size_t>(size));
    return size > 0 || (size < 0 && (errno == EAGAIN || errno == EINTR));
  }
  // Writes what it can of `bytes` to `to`; false once it is closed.
  static bool write_from(int to, std::string& bytes) {
    const ssize_t size = ::send(to, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (size > 0) bytes.erase(0, static_cast<std::size_t>(size));
    return size >= 0 || errno == EAGAIN || errno == EINTR;
  }

  void run() {
    while (running_) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listen_, POLLIN, 0}};
      const bool paused = paused_;
      for (const Pair& pair : pairs_) {
        const short client_events =
            static_cast<short>((pair.to_server.empty() && !paused ? POLLIN : 0) |
                               (pair.to_client.empty() ? 0 : POLLOUT));
        const short server_events = static_cast<short>((pair.to_client.empty() ? POLLIN : 0) |
                                                       (pair.to_server.empty() ? 0 : POLLOUT));
        fds.push_back({pair.client, client_events, 0});
        fds.push_back({pair.server, server_events, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        Pair& pair = pairs_[i];
        const short client = fds[2 + 2 * i].revents;
        const short server = fds[3 + 2 * i].revents;
        const std::size_t before = pair.to_server.size();
        if ((client & (POLLIN | POLLHUP | POLLERR)) && !read_into(pair.client, pair.to_server)) {
          pair.done = true;
        }
        const std::size_t taken = pair.to_server.size() - before;
        if ((server & (POLLIN | POLLHUP | POLLERR)) && !read_into(pair.server, pair.to_client)) {
          pair.done = true;
        }
        if (!pair.to_server.empty() && !write_from(pair.server, pair.to_server)) pair.done = true;
        if (!pair.to_client.empty() && !write_from(pair.client, pair.to_client)) pair.done = true;
        forwarded_ += taken;
      }
      // A side that closed ends its pair: the other side sees the connection go.
      for (auto pair = pairs_.begin(); pair != pairs_.end();) {
        if (pair->done) {
          ::close(pair->client);
          ::close(pair->server);
          pair = pairs_.erase(pair);
        } else {
          ++pair;
        }
      }
      if (fds[1].revents & POLLIN) accept_one();
    }
  }

  std::uint16_t server_port_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  int wake_ = -1;
  std::vector<Pair> pairs_;  // the proxy thread's own
  std::atomic<bool> paused_{false};
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::thread thread_;
};

}  // namespace talvora::test_support
