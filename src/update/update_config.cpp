#include "update/update_config.h"

#include <cstdlib>

#ifndef TALVORA_UPDATE_MANIFEST_URL
#define TALVORA_UPDATE_MANIFEST_URL ""
#endif
#ifndef TALVORA_UPDATE_PUBLIC_KEY
#define TALVORA_UPDATE_PUBLIC_KEY ""
#endif
#ifndef TALVORA_UPDATE_CA_FILE
#define TALVORA_UPDATE_CA_FILE ""
#endif

namespace talvora::update {
namespace {

// The built-in settings are what a shipped program trusts. Only a build made for the tests lets
// the environment replace them: otherwise whoever can set a variable could swap the key.
std::string setting([[maybe_unused]] const char* name, const char* built_in) {
#if TALVORA_UPDATE_ENV_OVERRIDES
  const char* value = std::getenv(name);
  if (value && *value) return value;
#endif
  return built_in;
}

}  // namespace

const char* this_platform() {
#if defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
  return "windows-x86_64";
#elif defined(_WIN32)
  return "windows-unknown";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
  return "unknown";
#endif
}

UpdateConfig UpdateConfig::from_build_and_environment(std::string current_version) {
  UpdateConfig config;
  config.manifest_url = setting("TALVORA_UPDATE_MANIFEST_URL", TALVORA_UPDATE_MANIFEST_URL);
  config.public_key = setting("TALVORA_UPDATE_PUBLIC_KEY", TALVORA_UPDATE_PUBLIC_KEY);
  config.transfer.ca_file = setting("TALVORA_UPDATE_CA_FILE", TALVORA_UPDATE_CA_FILE);
#if TALVORA_UPDATE_ENV_OVERRIDES
  if (const char* stall = std::getenv("TALVORA_UPDATE_STALL_SECONDS")) {
    const long seconds = std::strtol(stall, nullptr, 10);
    if (seconds > 0) config.transfer.stall_seconds = seconds;
  }
#endif
  config.platform = this_platform();
  config.current_version = std::move(current_version);
  return config;
}

}  // namespace talvora::update
