/*
 * Prints diagnostic text and keeps its latest lines in one bounded, mutex-guarded list.
 * print_diagnostic() formats into a stack buffer and passes the result to print_diagnostic_text(),
 * which writes it out whole and then splits it for keep().
 */
#include "diagnostic_log.h"

#include <algorithm>
#include <cstdarg>

#include "utf8.h"

namespace talvora {

void DiagnosticLog::keep(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A cut may split a character; replace_invalid turns that piece into U+FFFD.
  std::string kept = utf8::replace_invalid(line.substr(0, kLineCapacity));
  // Taken only after the line is copied and repaired, so the lock covers just the change to the
  // list.
  std::lock_guard lock(mutex_);
  if (lines_.size() == kKeptLines) lines_.pop_front();
  lines_.push_back(std::move(kept));
}

std::vector<std::string> DiagnosticLog::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

DiagnosticLog& diagnostic_log() {
  static DiagnosticLog log;
  return log;
}

void print_diagnostic_text(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) diagnostic_log().keep(line);
    // Text without a final line feed still has its last piece kept before the loop ends.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

void print_diagnostic(std::FILE* stream, const char* format, ...) {
  char text[DiagnosticLog::kLineCapacity];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  // vsnprintf returns the untruncated length: for 600 characters only 511 are in the buffer,
  // before the terminator.
  print_diagnostic_text(stream,
                        std::string_view(text, std::min<std::size_t>(length, sizeof text - 1)));
}

}  // namespace talvora
