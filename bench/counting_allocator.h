// A counting global allocator over malloc for one benchmark program: include it in one file of the
// program only (it defines the replaceable operator new and delete). Allocations are counted while
// the allocating thread's flag is set, or on every thread while `counting_all` is; `on_counted`,
// when set, sees each counted allocation (to print where it came from, say).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// GCC cannot see that the pairs match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvora::bench {
inline std::atomic<bool> counting_all{false};
inline thread_local bool counting_this_thread = false;
inline std::atomic<std::uint64_t> allocations{0};
inline std::atomic<void (*)(std::size_t)> on_counted{nullptr};
}  // namespace talvora::bench

void* operator new(std::size_t size) {
  using namespace talvora::bench;
  if (counting_this_thread || counting_all.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (auto* seen = on_counted.load(std::memory_order_relaxed)) seen(size);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
