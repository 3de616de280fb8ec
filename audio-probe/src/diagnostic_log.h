// The program's recent diagnostic lines ("RT: ", "RX: ", "RX render: " and the rest), kept in
// memory so that a DJ can send them: each line is printed as before and a copy kept; only the
// last kKeptLines stay. Keeping a line takes a lock, so an audio thread's loop never calls this:
// its lines reach it through DiagnosticQueue, drained off the audio thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvora {

class DiagnosticLog {
 public:
  static constexpr std::size_t kKeptLines = 50;
  static constexpr std::size_t kLineCapacity = 512;  // bytes kept of one line

  // Keeps one line, without its line end; a longer line is cut, invalid UTF-8 is replaced.
  void keep(std::string_view line);
  // Oldest first.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The process's one record, where print_diagnostic keeps its lines.
DiagnosticLog& diagnostic_log();

// Prints `text` (one or more lines, each ending in a line feed) on `stream`, flushes it and keeps
// each line in diagnostic_log().
void print_diagnostic_text(std::FILE* stream, std::string_view text);

// printf-style form of print_diagnostic_text; the text is cut at DiagnosticLog::kLineCapacity.
void print_diagnostic(std::FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace talvora
