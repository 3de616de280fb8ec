// Where updates come from and how they are checked: the manifest address, the minisign public key
// and an optional CA pinning the update host, fixed by the build (CMake cache variables
// TALVORA_UPDATE_MANIFEST_URL, TALVORA_UPDATE_PUBLIC_KEY, TALVORA_UPDATE_CA_FILE; the CA file's PEM
// is compiled into the program, so the pin travels with it). A build made for the tests lets the
// environment variables of the same names replace them (TALVORA_UPDATE_CA_FILE then names a file
// read at start) and shorten the limits (TALVORA_UPDATE_STALL_SECONDS,
// TALVORA_UPDATE_MANIFEST_SECONDS, TALVORA_UPDATE_DOWNLOAD_SECONDS), and
// TALVORA_UPDATE_SYSTEM_CA_FOLDER stands in for the system's CA folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "update/https_fetcher.h"
#include "update/update_language.h"

namespace talvora::update {

struct UpdateConfig {
  std::string manifest_url;  // empty: updates are not offered
  std::string public_key;
  std::string platform;  // this build's key in the manifest's "platforms"
  std::string current_version;
  TransferLimits transfer;
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_release_bytes = std::uint64_t{512} << 20;
  Language language = Language::spanish;  // of messages nobody asked in another language

  static UpdateConfig from_build_and_environment(std::string current_version);
};

// "linux-x86_64", "windows-x86_64", ...: the platform this program was built for.
const char* this_platform();

// The PEM of TALVORA_UPDATE_CA_FILE as it was when the program was built; empty without a pin.
std::string_view built_in_update_ca();

}  // namespace talvora::update
