// Where the web view keeps its data (local storage included) and its cache, so that they last
// across runs: on Linux the user's XDG data and cache directories under the application's
// identifier, on Windows the user's local application data under the product's name.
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

// The current user's paths. Linux: storage_paths(identifier) from the environment. Windows:
// %LOCALAPPDATA%\<product name> for both (WebView2 keeps its cache inside its data folder); the
// installer leaves that folder behind unless asked, so the page's choices survive a reinstall.
Result<StoragePaths> user_storage_paths(const std::string& identifier,
                                        const std::string& product_name);

}  // namespace talvora::app
