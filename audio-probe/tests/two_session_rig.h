// Two talvora-cli sessions through a running talvora-relay on loopback, with the private PulseAudio
// daemon of pulse_test_support.h. Used by the end-to-end test and the benchmark; finds the
// binaries in the build tree next to the calling program (<build>/<dir>/<program>).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "pulse_test_support.h"

namespace talvora::testing {

inline std::filesystem::path build_root() {
  // <build>/<dir>/<this program>
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// A child process with its standard input and output on pipes.
class PipedProcess {
 public:
  PipedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& stderr_file) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], 0);
      dup2(output[1], 1);
      const int error = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (error >= 0) dup2(error, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~PipedProcess() {
    close_input();
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      // Give it a moment to end by itself after its input closed.
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  pid_t pid() const { return pid_; }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t written = write(in_, text.data(), text.size());
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The next line of output, or none when nothing came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd entry{out_, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t count = read(out_, chunk, sizeof chunk);
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(count));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// One talvora-cli: a call per line, a reply per line.
class CliSession {
 public:
  CliSession(const std::filesystem::path& folder, const std::string& name)
      : process_(build_root() / "cli" / "talvora-cli", {}, folder / (name + ".stderr")) {}
  // Another console program, started as `command` (a runner and its arguments, for example a
  // Windows build's console under Wine).
  CliSession(const std::filesystem::path& folder, const std::string& name,
             const std::vector<std::string>& command)
      : process_(command.front(), {command.begin() + 1, command.end()},
                 folder / (name + ".stderr")) {}

  // The reply object ({"ok": ...} or {"err": ...}); a JSON null when none came in time.
  nlohmann::json call(const std::string& command,
                      const nlohmann::json& args = nlohmann::json::object()) {
    process_.write_line(nlohmann::json{{"cmd", command}, {"args", args}}.dump());
    // Diagnostic lines ("RT: ...") may share standard output with the replies: skip them.
    for (;;) {
      const auto line = process_.read_line(std::chrono::seconds(10));
      if (!line) return nullptr;
      if (line->empty() || line->front() != '{') continue;
      return nlohmann::json::parse(*line, nullptr, false);
    }
  }
  pid_t pid() const { return process_.pid(); }
  void close_input() { process_.close_input(); }

 private:
  PipedProcess process_;
};

// A path whose old file is gone, so nothing is read from it before the new writer truncates it.
inline std::filesystem::path removed(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return path;
}

// talvora-relay on 127.0.0.1 with a port of its choosing.
class RelayProcess {
 public:
  explicit RelayProcess(const std::filesystem::path& folder)
      : log_(removed(folder / "relay.stderr")),
        process_(build_root() / "relay" / "talvora-relay",
                 {"--listen", "127.0.0.1:0", "--stats-interval", "0"}, log_) {
    const std::string marker = "listening on 127.0.0.1:";
    for (int i = 0; i < 100 && port_ == 0; ++i) {
      std::ifstream file(log_);
      const std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
      const auto at = text.find(marker);
      if (at != std::string::npos)
        port_ = static_cast<std::uint16_t>(std::stoul(text.substr(at + marker.size())));
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Opens a room through the control channel (no shared secret: loopback only); true on the ack.
  bool open_room(std::uint32_t room) const {
    const int socket_handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(port_);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint8_t request[58]{};
    std::memcpy(request, "TLVC", 4);
    request[4] = 1;
    request[5] = 1;  // open room
    for (int i = 0; i < 4; ++i) request[6 + i] = static_cast<std::uint8_t>(room >> (8 * i));
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    const std::uint64_t nonce = std::random_device{}();
    for (int i = 0; i < 8; ++i) {
      request[10 + i] = static_cast<std::uint8_t>(now >> (8 * i));
      request[18 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    }
    bool acknowledged = false;
    for (int attempt = 0; attempt < 5 && !acknowledged; ++attempt) {
      sendto(socket_handle, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&relay),
             sizeof relay);
      pollfd entry{socket_handle, POLLIN, 0};
      if (poll(&entry, 1, 300) <= 0) continue;
      std::uint8_t reply[128];
      const ssize_t count = recv(socket_handle, reply, sizeof reply, 0);
      acknowledged = count >= 26 && std::memcmp(reply, "TLVC", 4) == 0 && reply[5] == 0x81 &&
                     std::memcmp(reply + 6, request + 6, 4) == 0 &&
                     std::memcmp(reply + 18, request + 18, 8) == 0;
    }
    close(socket_handle);
    return acknowledged;
  }

 private:
  std::filesystem::path log_;
  PipedProcess process_;
  std::uint16_t port_ = 0;
};

inline int thread_count(pid_t pid) {
  std::error_code ignored;
  int count = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored);
       it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

// The module index of a null sink, for unloading it.
inline std::string sink_module(const std::string& sink_name) {
  return run_shell("pactl list short modules | awk '/sink_name=" + sink_name + "( |$)/{print $1}'");
}

}  // namespace talvora::testing
