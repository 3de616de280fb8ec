// Where updates come from and how they are checked: the manifest address, the minisign public key
// and an optional CA file pinning the update host, fixed by the build (CMake cache variables
// TALVORA_UPDATE_MANIFEST_URL, TALVORA_UPDATE_PUBLIC_KEY, TALVORA_UPDATE_CA_FILE). The environment
// variables of the same names replace them (for a staging server, and for the tests, which also
// shorten the stall limit with TALVORA_UPDATE_STALL_SECONDS).
#pragma once

#include <cstdint>
#include <string>

#include "update/https_fetcher.h"

namespace talvora::update {

struct UpdateConfig {
  std::string manifest_url;  // empty: updates are not offered
  std::string public_key;
  std::string platform;  // this build's key in the manifest's "platforms"
  std::string current_version;
  TransferLimits transfer;
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_release_bytes = std::uint64_t{512} << 20;

  static UpdateConfig from_build_and_environment(std::string current_version);
};

// "linux-x86_64", "windows-x86_64", ...: the platform this program was built for.
const char* this_platform();

}  // namespace talvora::update
