#include "update/update_config.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#ifndef TALVORA_UPDATE_MANIFEST_URL
#define TALVORA_UPDATE_MANIFEST_URL ""
#endif
#ifndef TALVORA_UPDATE_PUBLIC_KEY
#define TALVORA_UPDATE_PUBLIC_KEY ""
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

#if TALVORA_UPDATE_ENV_OVERRIDES
void override_seconds(const char* name, long& seconds) {
  if (const char* text = std::getenv(name)) {
    const long value = std::strtol(text, nullptr, 10);
    if (value > 0) seconds = value;
  }
}

// A file that cannot be read pins nothing that verifies: the transfer fails rather than falling
// back on the system's CAs.
std::string pem_of_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return pem.empty() ? std::string("unreadable CA file") : pem;
}
#endif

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
  config.transfer.pinned_ca_pem = built_in_update_ca();
#if TALVORA_UPDATE_ENV_OVERRIDES
  if (const char* ca_file = std::getenv("TALVORA_UPDATE_CA_FILE"); ca_file && *ca_file)
    config.transfer.pinned_ca_pem = pem_of_file(ca_file);
  if (const char* folder = std::getenv("TALVORA_UPDATE_SYSTEM_CA_FOLDER"))
    config.transfer.system_ca_folder = folder;
  override_seconds("TALVORA_UPDATE_STALL_SECONDS", config.transfer.stall_seconds);
  override_seconds("TALVORA_UPDATE_MANIFEST_SECONDS", config.transfer.manifest_seconds);
  override_seconds("TALVORA_UPDATE_DOWNLOAD_SECONDS", config.transfer.download_seconds);
#endif
  config.platform = this_platform();
  config.current_version = std::move(current_version);
  config.language = user_language();
  return config;
}

}  // namespace talvora::update
