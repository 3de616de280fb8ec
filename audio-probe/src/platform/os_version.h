// Which operating system the program runs on, for the diagnostics report and for the checks of
// what the system can do (process-loopback capture needs Windows 10 version 2004, build 19041).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::platform {

inline constexpr std::uint32_t kProcessLoopbackMinimumBuild = 19041;

struct OsVersion {
  // "Windows 11 Pro 23H2" or /etc/os-release's PRETTY_NAME ("Debian GNU/Linux 12 (bookworm)").
  std::string name;
  // "10.0.22631.3007" (major.minor.build.revision) or the kernel's "Linux 6.1.0-18-amd64 x86_64".
  std::string version;
  // The Windows build as the kernel reports it (not the compatibility-shimmed one); none
  // elsewhere.
  std::optional<std::uint32_t> windows_build;
};

// Reads it afresh on each call; fields that cannot be read are empty.
OsVersion os_version();

// False only on a Windows build known to be older than 19041.
bool supports_process_loopback(const OsVersion& version);

// The value of `key` in os-release text (KEY=value lines, the value possibly quoted); none when
// absent.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

}  // namespace talvora::platform
