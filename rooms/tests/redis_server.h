// A private redis-server for a test or benchmark: loopback, a free port, no persistence, a
// temporary directory. stop() and start() again keep the port, to play an outage.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"

namespace talvora::rooms::testing {

inline constexpr const char* kRedisServerBinary = "/usr/bin/redis-server";

// Port and directory are chosen once, in the constructor; start() reuses both. The constructor
// drops start()'s result, so a test asks ready() whether the server came up.
class RedisServer {
 public:
  static bool available() { return ::access(kRedisServerBinary, X_OK) == 0; }

  // `password`: what Redis requires (requirepass) of every connection; none when empty.
  explicit RedisServer(std::string password = "")
      : port_(free_port()), password_(std::move(password)) {
    // mkdtemp writes the chosen name into this array, so it can't be a pointer to a literal. On
    // failure directory_ stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/talvora-redis-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) directory_ = pattern;
    start();
  }
  ~RedisServer() {
    // The process goes first, because the directory is the one it works in.
    stop();
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

  bool start() {
    // With snapshots and the append-only log both off, a restarted server comes back empty.
    // Without daemonizing, Redis stays the child that process_ holds.
    std::vector<std::string> arguments{"--port",       std::to_string(port_),
                                       "--bind",       "127.0.0.1",
                                       "--save",       "",
                                       "--appendonly", "no",
                                       "--dir",        directory_,
                                       "--daemonize",  "no"};
    if (!password_.empty()) {
      arguments.insert(arguments.end(), {"--requirepass", password_});
    }
    // Call stop() before starting again: the new child is launched before the old one is released,
    // and both would want the same port.
    process_ = std::make_unique<ChildProcess>(kRedisServerBinary, arguments);
    return ready();
  }
  void stop() { process_.reset(); }
  bool ready() { return process_ && process_->wait_for("Ready to accept connections").has_value(); }

  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return process_ ? process_->output() : std::string(); }

 private:
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The probe is
  // closed so that Redis can bind that port itself.
  static int free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
  }

  int port_;
  std::string password_;
  std::string directory_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace talvora::rooms::testing
