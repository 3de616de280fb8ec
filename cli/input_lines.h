// Standard input as UTF-8 lines. A Windows console hands typed text to byte reads (ReadFile and
// the C runtime above it) through its input code page, and with UTF-8 it loses every non-ASCII
// character on the way; so a console is read as UTF-16 (ReadConsoleW) and converted here. Pipes,
// files and every other system are read as bytes.
#pragma once

#include <istream>
#include <string>

namespace talvora::cli {

class InputLines {
 public:
  // Reads `stream` unless standard input is a Windows console.
  explicit InputLines(std::istream& stream);

  // The next line without its line end; false at the end of input (on a console, a line that
  // starts with Ctrl+Z, as the C runtime reads it).
  bool next(std::string& line);

  bool from_console() const { return console_ != nullptr; }

 private:
  bool next_from_console(std::string& line);

  std::istream& stream_;
  void* console_ = nullptr;  // the console input handle, when read as one
  std::string pending_;      // converted text not yet handed out
  std::wstring split_;       // a high surrogate whose pair is still to come
  bool ended_ = false;
};

}  // namespace talvora::cli
