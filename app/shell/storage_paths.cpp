/*
 * Works out the two per-user folders the web view writes to. On Windows both are one folder below
 * the local application data folder, which the shell is asked for; elsewhere storage_paths()
 * derives them from an environment reader, and read_environment() is the one used for the current
 * user. A test can pass a reader of its own and leave the process environment alone.
 */
#include "shell/storage_paths.h"

#include <cstdlib>

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace talvora::app {

namespace {

std::filesystem::path base_directory(const EnvironmentReader& env, const char* variable,
                                     const char* fallback_under_home, const std::string& home) {
  const std::filesystem::path configured = env(variable);
  // Unset, empty and relative values are not absolute, so they take the fallback: HOME=/home/u
  // without XDG_CACHE_HOME gives /home/u/.cache.
  if (configured.is_absolute()) return configured;
  return std::filesystem::path(home) / fallback_under_home;
}

}  // namespace

Result<StoragePaths> storage_paths(const std::string& identifier, const EnvironmentReader& env) {
  const std::string home = env("HOME");
  const bool home_usable = std::filesystem::path(home).is_absolute();
  const bool data_set = std::filesystem::path(env("XDG_DATA_HOME")).is_absolute();
  const bool cache_set = std::filesystem::path(env("XDG_CACHE_HOME")).is_absolute();
  // HOME matters as soon as one fallback is needed, so one usable XDG value does not make up for
  // it.
  if (!home_usable && !(data_set && cache_set)) {
    return Error{"no data directory: neither HOME nor XDG_DATA_HOME/XDG_CACHE_HOME is usable"};
  }
  StoragePaths paths;
  paths.data = base_directory(env, "XDG_DATA_HOME", ".local/share", home) / identifier;
  paths.cache = base_directory(env, "XDG_CACHE_HOME", ".cache", home) / identifier;
  return paths;
}

std::string read_environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Result<StoragePaths> user_storage_paths(const std::string& identifier,
                                        const std::string& product_name) {
#ifdef _WIN32
  (void)identifier;
  PWSTR folder = nullptr;
  const HRESULT found =
      SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
  if (FAILED(found)) {
    CoTaskMemFree(folder);
    return Error::os("no data directory: the local application data folder is unknown",
                     static_cast<long>(found));
  }
  const std::filesystem::path base = std::filesystem::path(folder) / product_name;
  CoTaskMemFree(folder);
  return StoragePaths{base, base};
#else
  (void)product_name;
  return storage_paths(identifier, read_environment);
#endif
}

}  // namespace talvora::app
