// The console's plumbing, apart from main() so tests can drive it without a process.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "lib/app_services.h"
#include "platform/platform.h"
#include "runtime/async_runtime.h"
#include "state/app_state.h"

namespace talvora::cli {

inline constexpr const char* kUsage =
    "usage: talvora-cli [--help]\n"
    "Reads one call per line on standard input: {\"cmd\": \"NAME\", \"args\": {...}}\n"
    "Writes one reply per line on standard output: {\"ok\": VALUE} or {\"err\": \"TEXT\"}\n"
    "Calls: check_status, get_devices, get_rekordbox_versions, get_wasapi_mode, set_wasapi_mode,\n"
    "       start_b2b, stop, get_stats, start_recording, stop_recording, recording_status,\n"
    "       set_partner_level, diagnostics, start_broadcast, stop_broadcast, broadcast_status,\n"
    "       forget_broadcast_password, app_version\n"
    "Diagnostic lines go to standard error; {\"cmd\": \"diagnostics\"} answers a report to send.\n";

struct Options {
  bool show_help = false;
};

Status parse_options(int argc, char** argv, Options& options);

class Console {
 public:
  Console(const Options& options, std::ostream& out,
          platform::Platform platform = platform::make_default_platform());
  ~Console();

  void handle_line(const std::string& line);
  // Waits for every pending reply, then stops any session and joins its workers (bounded).
  void finish();
  // Stops any session now (the leave is sent before it returns), joins its workers (bounded) and
  // flushes the replies written so far; replies still pending are dropped.
  void interrupt();

 private:
  void write_reply(const Result<Json>& reply);

  std::ostream& out_;
  std::mutex out_mutex_;
  std::mutex pending_mutex_;
  std::condition_variable pending_done_;
  int pending_ = 0;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  AsyncRuntime runtime_;
  std::shared_ptr<AppServices> services_;
};

}  // namespace talvora::cli
