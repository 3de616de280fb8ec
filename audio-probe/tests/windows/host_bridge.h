// Linux-side commands for a test program running under Wine, carried out by the script that
// started it (see wasapi_pulse_test.sh): a request file in, an output file and a status file out.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace talvora::testing {

struct HostResult {
  int status = -1;  // -1: no answer in time
  std::string output;
};

class HostBridge {
 public:
  // The bridge folder as the Linux side names it; none when not run through the script.
  static std::optional<std::string> unix_folder() {
    const char* folder = std::getenv("TALVORA_HOST_BRIDGE");
    if (folder == nullptr || *folder == '\0') return std::nullopt;
    return std::string(folder);
  }

  // A Linux path as this program opens it (Wine maps the root to drive Z:).
  static std::filesystem::path windows_path(std::string unix_path) {
    std::replace(unix_path.begin(), unix_path.end(), '/', '\\');
    return std::filesystem::path("Z:" + unix_path);
  }

  // Runs `command` with bash on the Linux side; answers its exit status and output.
  static HostResult run(const std::string& command,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    static std::atomic<int> counter{0};
    const auto folder = unix_folder();
    if (!folder) return {};
    const auto requests = windows_path(*folder + "/requests");
    const std::string name =
        std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    const auto part = requests / (name + ".part");
    std::ofstream(part, std::ios::binary) << command << "\n";
    // Renamed once complete, so the script never runs half a request.
    std::filesystem::rename(part, requests / (name + ".sh"));

    const auto status_file = requests / (name + ".status");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(status_file)) {
      if (std::chrono::steady_clock::now() > deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    HostResult result;
    std::ifstream(status_file) >> result.status;
    std::ifstream out(requests / (name + ".out"), std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result;
  }
};

}  // namespace talvora::testing
