/*
 * Builds the display name and dotted version of the running Windows from two sources. The name and
 * release label are strings under one registry key, while the numbers come from the kernel through
 * ntdll. The build number then corrects the name, so the kernel query must come before the rename,
 * and the release label is appended last. Either source may fail without failing the whole: the
 * result just carries less.
 */
#include <windows.h>

#include <string>

#include "platform/os_version.h"
#include "platform/windows/wide_text.h"

namespace talvora::platform {

namespace {

constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::uint32_t kFirstWindows11Build = 22000;

// A missing value, one of another type or one too long for the buffer comes back as an empty
// string, which os_version() treats as absent.
std::string registry_text(const wchar_t* name) {
  wchar_t value[256] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, name, RRF_RT_REG_SZ, nullptr, value,
                   &size) != ERROR_SUCCESS) {
    return {};
  }
  return windows::to_utf8_replacing(value);
}

std::optional<DWORD> registry_number(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// GetVersionEx answers what the program's manifest claims to support; RtlGetVersion answers what
// the kernel is.
std::optional<OSVERSIONINFOW> kernel_version() {
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  auto get_version = reinterpret_cast<RtlGetVersion>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr) return std::nullopt;
  OSVERSIONINFOW info{};
  // RtlGetVersion reads this size to learn which structure it is filling, so it has to be set
  // before the call.
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version(&info) != 0) return std::nullopt;
  return info;
}

}  // namespace

OsVersion os_version() {
  OsVersion version;
  version.name = registry_text(L"ProductName");
  if (version.name.empty()) version.name = "Windows";
  if (auto kernel = kernel_version()) {
    version.windows_build = kernel->dwBuildNumber;
    version.version = std::to_string(kernel->dwMajorVersion) + "." +
                      std::to_string(kernel->dwMinorVersion) + "." +
                      std::to_string(kernel->dwBuildNumber);
    // The update revision: the number after the build that winver shows.
    if (auto revision = registry_number(L"UBR")) version.version += "." + std::to_string(*revision);
  }
  // Windows 11 kept "Windows 10" in ProductName.
  if (version.windows_build && *version.windows_build >= kFirstWindows11Build &&
      version.name.starts_with("Windows 10")) {
    // Replaces just the first 10 characters, so "Windows 10 Pro" on build 22631 becomes "Windows
    // 11 Pro".
    version.name.replace(0, 10, "Windows 11");
  }
  std::string release = registry_text(L"DisplayVersion");
  if (release.empty()) release = registry_text(L"ReleaseId");
  if (!release.empty()) version.name += " " + release;
  return version;
}

}  // namespace talvora::platform
