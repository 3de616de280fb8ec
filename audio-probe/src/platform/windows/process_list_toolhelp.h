// The process lister of Windows: a fresh Toolhelp32 snapshot of every process of the system.
#pragma once

#include "platform/process_list.h"

namespace talvora::platform {

class ProcessListToolhelp : public ProcessList {
 public:
  std::vector<ProcessEntry> snapshot() override;
  std::uint32_t current_process_id() override;
  bool is_running(std::uint32_t pid) override;
};

}  // namespace talvora::platform
