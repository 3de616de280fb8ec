/*
 * Passes formatted lines between threads through a ring of slots, without a lock in the queue
 * itself. Positions only count up, and position modulo kSlots picks the slot. A thread claims a
 * position by advancing write_ or read_, then works on the slot alone until it stores the slot's
 * next turn, which hands it to the other side.
 */
#include "diagnostic_queue.h"

#include <cstdarg>

#include "diagnostic_log.h"

namespace talvora {

// A bounded multi-producer multi-consumer queue: each slot's turn says whether it waits for a
// writer (turn == position) or for a reader (turn == position + 1).
DiagnosticQueue::DiagnosticQueue() : slots_(std::make_unique<std::array<Slot, kSlots>>()) {
  for (std::size_t i = 0; i < kSlots; ++i) (*slots_)[i].turn.store(i, std::memory_order_relaxed);
}

bool DiagnosticQueue::post(DiagnosticStream stream, const char* format, ...) {
  std::size_t position = write_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  while (true) {
    slot = &(*slots_)[position % kSlots];
    const std::size_t turn = slot->turn.load(std::memory_order_acquire);
    if (turn == position) {
      // A failed exchange loads the current write_ into position, so the loop tries again with a
      // fresh slot.
      if (write_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (turn < position) {
      lost_.fetch_add(1, std::memory_order_relaxed);
      return false;  // full: the reader has not freed this slot yet
    } else {
      // The turn is ahead of position, so another writer has already claimed it.
      position = write_.load(std::memory_order_relaxed);
    }
  }
  slot->stream = stream;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(slot->text, kLineCapacity, format, arguments);
  va_end(arguments);
  // The release pairs with the acquire in drain(): a reader that sees this turn also sees the
  // stream and the text.
  slot->turn.store(position + 1, std::memory_order_release);
  return true;
}

std::size_t DiagnosticQueue::drain(std::FILE* out, std::FILE* err) {
  std::size_t printed = 0;
  bool wrote_out = false;
  bool wrote_err = false;
  std::size_t position = read_.load(std::memory_order_relaxed);
  while (true) {
    Slot& slot = (*slots_)[position % kSlots];
    const std::size_t turn = slot.turn.load(std::memory_order_acquire);
    if (turn == position + 1) {
      if (!read_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        continue;
      }
      const bool to_out = slot.stream == DiagnosticStream::out;
      std::fputs(slot.text, to_out ? out : err);
      diagnostic_log().keep(slot.text);
      (to_out ? wrote_out : wrote_err) = true;
      ++printed;
      // Frees the slot for the writer one lap later: slot 3, read at position 3, gets turn 67, and
      // 67 % 64 is 3 again.
      slot.turn.store(position + kSlots, std::memory_order_release);
      position = read_.load(std::memory_order_relaxed);
    } else if (turn < position + 1) {
      // Stopping at an unfinished line, even if later ones are ready, keeps the lines in order.
      break;  // empty, or a writer is still copying its line
    } else {
      position = read_.load(std::memory_order_relaxed);
    }
  }
  if (wrote_out) std::fflush(out);
  if (wrote_err) std::fflush(err);
  return printed;
}

}  // namespace talvora
