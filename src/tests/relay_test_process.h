// The real talvora-relay as a child process on a loopback port chosen by the system, with one
// room opened through its control channel.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay_control.h"

extern char** environ;

namespace talvora::testing_support {

class RelayProcess {
 public:
  RelayProcess() {
    std::vector<std::string> args = {TALVORA_RELAY_BINARY, "--listen", "127.0.0.1:0",
                                     "--stats-interval", "0"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    output_fd_ = pipe_fds[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    const std::string marker = "listening on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      read_output(100);
      const auto at = output_.find(marker);
      const auto end = at == std::string::npos ? at : output_.find(',', at);
      if (end == std::string::npos) continue;
      address_ = output_.substr(at + marker.size(), end - at - marker.size());
      return;
    }
    throw std::runtime_error("relay did not start: " + output_);
  }

  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_fd_);
  }

  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // "127.0.0.1:PORT"
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  // Opens `room` the way the room service does; without a key the relay trusts loopback.
  Status open_room(std::uint32_t room) {
    auto relay = relay::parse_socket_address(address_);
    if (!relay) return relay.error();
    auto client = relay::ControlClient::connect(*relay, relay::ControlKey{});
    if (!client) return client.error();
    return (*client)->open_room(room);
  }

 private:
  void read_output(int timeout_ms) {
    pollfd waiting{output_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    const ssize_t size = ::read(output_fd_, buffer, sizeof buffer);
    if (size > 0) output_.append(buffer, static_cast<std::size_t>(size));
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
  std::string address_;
};

}  // namespace talvora::testing_support
