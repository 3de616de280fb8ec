/*
 * Keeps virtual processes in a flat list where each entry holds its parent's pid, and answers tree
 * questions by following those pids upwards under the one mutex.
 */
#include "platform/memory/memory_process_list.h"

#include <algorithm>

namespace talvora::platform {

std::vector<ProcessEntry> MemoryProcessList::snapshot() {
  std::lock_guard lock(mutex_);
  std::vector<ProcessEntry> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.push_back(entry.process);
  return result;
}

void MemoryProcessList::add(std::uint32_t pid, std::string name, std::uint32_t parent_pid) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{ProcessEntry{pid, std::move(name)}, parent_pid});
}

void MemoryProcessList::remove(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  // Children keep the removed pid as parent: they still count as in its tree, but a walk from them
  // can no longer get past it.
  std::erase_if(entries_, [pid](const Entry& entry) { return entry.process.pid == pid; });
}

bool MemoryProcessList::exists(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [pid](const Entry& entry) { return entry.process.pid == pid; });
}

bool MemoryProcessList::in_tree(std::uint32_t pid, std::uint32_t root) const {
  std::lock_guard lock(mutex_);
  // Walk up the parents; the bound guards against a cycle a test might build.
  for (std::size_t steps = 0; steps <= entries_.size(); ++steps) {
    // Tested before the lookup, so a pid is in its own tree even when it isn't listed.
    if (pid == root) return true;
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [pid](const Entry& entry) { return entry.process.pid == pid; });
    // Parent 0 marks a top-level process, so the walk ends here.
    if (it == entries_.end() || it->parent == 0) return false;
    pid = it->parent;
  }
  return false;
}

}  // namespace talvora::platform
