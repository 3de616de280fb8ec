// Starts a real server binary for a test, reads what it prints, and stops it when the test is done.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace talvora::test_support {

class ChildProcess {
 public:
  // Runs `path` with `arguments`; its stdout and stderr are read together.
  ChildProcess(const std::string& path, const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    output_fd_ = pipe_ends[0];
    reader_ = std::thread([this] { read_all(); });
  }

  ~ChildProcess() {
    stop();
    if (output_fd_ >= 0) ::close(output_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until the output holds a match of `pattern` and returns its first group.
  std::optional<std::string> wait_for(const std::string& pattern,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const std::regex expression(pattern);
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    output_changed_.wait_for(lock, timeout, [&] {
      std::smatch match;
      if (std::regex_search(output_, match, expression)) {
        found = match.size() > 1 ? match[1].str() : match[0].str();
        return true;
      }
      return output_closed_;
    });
    return found;
  }

  // Waits for the process to end by itself; its exit status, or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

  // Sends `signal` and waits for the exit; the exit status, or nullopt when it did not end in time.
  std::optional<int> signal_and_wait(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, signal);
    return wait_exit(timeout);
  }

  // SIGTERM, then SIGKILL when it does not end within five seconds.
  void stop() {
    if (pid_ > 0 && !signal_and_wait(SIGTERM, std::chrono::seconds(5))) kill();
    if (reader_.joinable()) reader_.join();
  }

  // Ends the process at once, without letting it clean up.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  // The child's output is read all the time, so that a chatty child never blocks on a full pipe.
  void read_all() {
    char buffer[4096];
    for (;;) {
      const ssize_t size = ::read(output_fd_, buffer, sizeof buffer);
      if (size < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (size <= 0) {
        output_closed_ = true;
        output_changed_.notify_all();
        return;
      }
      // Only the start of a long output is kept; tests look for their lines early.
      if (output_.size() < kKeptOutput) output_.append(buffer, static_cast<std::size_t>(size));
      output_changed_.notify_all();
    }
  }

  static constexpr std::size_t kKeptOutput = 1 << 20;
  pid_t pid_ = -1;
  int output_fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable output_changed_;
  std::string output_;
  bool output_closed_ = false;
  std::thread reader_;
};

}  // namespace talvora::test_support
