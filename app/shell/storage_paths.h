// Where the web view keeps its data (local storage included) and its cache: the user's XDG data
// and cache directories, under the application's identifier, so that they last across runs.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "result.h"

namespace talvora::app {

struct StoragePaths {
  std::filesystem::path data;   // $XDG_DATA_HOME/<identifier> or ~/.local/share/<identifier>
  std::filesystem::path cache;  // $XDG_CACHE_HOME/<identifier> or ~/.cache/<identifier>
};

// Reads an environment variable; empty when unset.
using EnvironmentReader = std::function<std::string(const char* name)>;

// Relative XDG values are ignored, as the XDG rules require. Fails without a usable home.
Result<StoragePaths> storage_paths(const std::string& identifier, const EnvironmentReader& env);

std::string read_environment(const char* name);

}  // namespace talvora::app
