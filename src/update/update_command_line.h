// The updater without a window: "--check-update" prints the offer as one JSON line (or null);
// "--install-update" downloads, verifies and installs it, with progress on standard error (Windows:
// starts the verified installer, which finishes after this process has ended).
#pragma once

#include <optional>
#include <string>

namespace talvora::update {

// The exit code when `argument` is one of the update options, nothing otherwise.
std::optional<int> run_update_command(const std::string& argument,
                                      const std::string& current_version);

}  // namespace talvora::update
