/*
 * Hands out input one line at a time, from a byte stream through getline or, when standard input
 * is a Windows console, from UTF-16 reads converted to UTF-8. On the console path converted text
 * gathers in pending_ and lines are cut from it, so one read may give several lines or part of
 * one.
 */
#include "input_lines.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide_text.h"
#endif

namespace talvora::cli {

namespace {

constexpr char kEndOfInput = '\x1a';  // Ctrl+Z

}  // namespace

InputLines::InputLines(std::istream& stream) : stream_(stream) {
#ifdef _WIN32
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or file, which leaves console_ null and sends next() to the
  // stream.
  if (input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) {
    console_ = input;
  }
#endif
}

bool InputLines::next(std::string& line) {
  if (console_ != nullptr) return next_from_console(line);
  return static_cast<bool>(std::getline(stream_, line));
}

bool InputLines::next_from_console([[maybe_unused]] std::string& line) {
#ifdef _WIN32
  while (!ended_) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line.assign(pending_, 0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.front() == kEndOfInput) break;
      return true;
    }
    wchar_t buffer[1024];
    DWORD read = 0;
    if (!ReadConsoleW(static_cast<HANDLE>(console_), buffer, 1024, &read, nullptr) || read == 0) {
      break;  // closed, or Ctrl+C (whose handler ends the program)
    }
    std::wstring text = std::move(split_) + std::wstring(buffer, read);
    split_.clear();
    // A pair split across two reads cannot be converted half by half, so a trailing high surrogate
    // waits in split_ and is put in front of the next read.
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
      split_.assign(1, text.back());
      text.pop_back();
    }
    pending_ += platform::windows::to_utf8_replacing(text);
  }
  ended_ = true;
  // What was typed before the end without a line end is a last line.
  if (!pending_.empty() && pending_.front() != kEndOfInput) {
    line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  pending_.clear();
#endif
  return false;
}

}  // namespace talvora::cli
