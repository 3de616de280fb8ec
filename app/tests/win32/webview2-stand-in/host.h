// What the stand-in shares with the test: its script (TALVORA_STAND_IN_SCRIPT, one step a line)
// and its log (TALVORA_STAND_IN_LOG, one line per thing the shell did), and the UI thread that
// every callback runs on, as the runtime's do.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace talvora::stand_in {

class Host {
 public:
  // Appends one line to the log (and flushes it: the test reads it while the program runs).
  void log(const std::string& line);
  // The script's lines; none when no script is named.
  std::vector<std::string> script_lines() const;

  // Binds the calling thread (the shell's UI thread) as the one callbacks run on.
  void attach_ui_thread();
  // Runs `job` on the UI thread from its message loop, after `delay_ms`.
  void post(std::function<void()> job, unsigned delay_ms = 0);

 private:
  static LRESULT CALLBACK window_procedure(HWND, UINT, WPARAM, LPARAM);

  std::FILE* log_ = nullptr;
  HWND window_ = nullptr;
  UINT_PTR next_timer_ = 1;
  std::map<UINT_PTR, std::function<void()>> timed_;
};

Host& host();

// Wall-clock milliseconds since 1970, comparable with the test's `date +%s%3N`.
std::int64_t unix_ms();

}  // namespace talvora::stand_in
