/*
 * Switches the console's input and output code pages to UTF-8, remembering each previous one only
 * when its own switch succeeded, so restore() puts back just what was changed.
 */
#ifdef _WIN32

#include <windows.h>

#include "console_code_page.h"

namespace talvora::cli {

ConsoleCodePage::ConsoleCodePage() {
  // Both answer 0 when the process has no console.
  const UINT input = GetConsoleCP();
  if (input != 0 && input != CP_UTF8 && SetConsoleCP(CP_UTF8)) input_ = input;
  const UINT output = GetConsoleOutputCP();
  if (output != 0 && output != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) output_ = output;
}

void ConsoleCodePage::restore() {
  // The exchange lets one caller through, so the destructor and a termination thread cannot both
  // restore.
  if (restored_.exchange(true)) return;
  if (input_ != 0) SetConsoleCP(input_);
  if (output_ != 0) SetConsoleOutputCP(output_);
}

}  // namespace talvora::cli

#endif
