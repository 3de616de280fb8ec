// A virtual process table for tests and demos.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_list.h"

namespace talvora::platform {

class MemoryProcessList : public ProcessList {
 public:
  explicit MemoryProcessList(std::uint32_t own_pid = 4242) : own_pid_(own_pid) {}

  std::vector<ProcessEntry> snapshot() override;
  std::uint32_t current_process_id() override { return own_pid_; }
  bool is_running(std::uint32_t pid) override { return exists(pid); }

  // Test controls. A process may have a parent; capture of a process includes its descendants.
  void add(std::uint32_t pid, std::string name, std::uint32_t parent_pid = 0);
  void remove(std::uint32_t pid);
  bool exists(std::uint32_t pid) const;
  // True when `pid` is `root` or one of its descendants.
  bool in_tree(std::uint32_t pid, std::uint32_t root) const;

 private:
  struct Entry {
    ProcessEntry process;
    std::uint32_t parent = 0;
  };
  const std::uint32_t own_pid_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace talvora::platform
