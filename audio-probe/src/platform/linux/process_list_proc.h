// The process lister of Linux: reads /proc afresh on every snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_list.h"

namespace talvora::platform {

class ProcessListProc : public ProcessList {
 public:
  std::vector<ProcessEntry> snapshot() override;
  std::uint32_t current_process_id() override;
  bool is_running(std::uint32_t pid) override;
};

// The name a user recognises from a process's argv[0] and comm: the last component of argv[0]
// after either kind of slash (so a Windows program under Wine shows its .exe name), or comm when
// argv[0] is empty. Invalid UTF-8 is replaced by U+FFFD.
std::string executable_name(std::string_view argv0, std::string_view comm);

// The parent of a process, from /proc/<pid>/stat; none when the process is gone.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);
// True when `pid` is `ancestor` or one of its descendants.
bool is_same_or_descendant(std::uint32_t pid, std::uint32_t ancestor);

}  // namespace talvora::platform
