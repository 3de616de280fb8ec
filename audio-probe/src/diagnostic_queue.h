// Hands the audio threads' diagnostic lines to a thread that may print: posting claims a slot
// with one atomic step and copies the text into it (no lock, no allocation, no system call);
// whoever drains prints the lines in order on the stream each names. Lines that find the queue
// full are counted and lost rather than waited for.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace talvora {

enum class DiagnosticStream : std::uint8_t { out, err };

class DiagnosticQueue {
 public:
  static constexpr std::size_t kSlots = 64;          // a power of two
  static constexpr std::size_t kLineCapacity = 256;  // bytes of one line, with its terminator

  DiagnosticQueue();

  // Any thread. printf-style; a longer line is cut. False when the queue was full.
  bool post(DiagnosticStream stream, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Any thread that may block: prints every waiting line on `out` or `err` and flushes them.
  // Returns how many were printed.
  std::size_t drain(std::FILE* out = stdout, std::FILE* err = stderr);

  std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<std::size_t> turn{0};
    DiagnosticStream stream = DiagnosticStream::err;
    char text[kLineCapacity] = {};
  };

  std::unique_ptr<std::array<Slot, kSlots>> slots_;
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
  std::atomic<std::uint64_t> lost_{0};
};

static_assert(std::atomic<std::size_t>::is_always_lock_free);

}  // namespace talvora
