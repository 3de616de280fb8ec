// A fresh snapshot of the system's processes. Safe to call from any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvora::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;  // executable name as the user knows it (UTF-8, invalid bytes replaced)
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  virtual std::vector<ProcessEntry> snapshot() = 0;
  virtual std::uint32_t current_process_id() = 0;
  // True while the process exists and has not ended. Allocates nothing and does not block, so a
  // capture loop may ask it about the process it captures.
  virtual bool is_running(std::uint32_t pid) = 0;
};

}  // namespace talvora::platform
