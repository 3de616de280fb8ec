// The updater without a window: "--check-update" prints the offer as one JSON line (or null);
// "--install-update" downloads, verifies and installs it, with progress on standard error (Windows:
// starts the verified installer, which finishes after this process has ended). Messages read in
// the user's language.
#pragma once

#include <optional>
#include <string>

#include "update/update_config.h"

namespace talvora::update {

// The exit code when `argument` is one of the update options, nothing otherwise.
std::optional<int> run_update_command(const std::string& argument,
                                      const std::string& current_version);

// The same with the settings given.
std::optional<int> run_update_command(const std::string& argument, UpdateConfig config);

}  // namespace talvora::update
