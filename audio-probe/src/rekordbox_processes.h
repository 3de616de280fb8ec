// The one lookup of running DJ-software processes, main process first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_list.h"

namespace talvora {

struct RekordboxProcess {
  std::uint32_t pid = 0;
  std::string name;  // as the process list reports it, original case
  friend bool operator==(const RekordboxProcess&, const RekordboxProcess&) = default;
};

// A fresh snapshot, filtered and ordered by select_rekordbox_processes. Never fails.
std::vector<RekordboxProcess> find_rekordbox_processes(platform::ProcessList& processes);

// Keeps the processes other than `own_pid` whose lower-cased name contains "rekordbox" and not
// "probe"; then a stable sort: a name equal to "rekordbox.exe" in any case first, the rest by
// their original names byte by byte, equal names in snapshot order.
std::vector<RekordboxProcess> select_rekordbox_processes(
    const std::vector<platform::ProcessEntry>& snapshot, std::uint32_t own_pid);

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string lower_case_utf8(std::string_view text);

}  // namespace talvora
