#ifndef _WIN32

#include "console_code_page.h"

namespace talvora::cli {

// A terminal here takes the program's bytes as they are.
ConsoleCodePage::ConsoleCodePage() = default;

void ConsoleCodePage::restore() {
  restored_.store(true);
}

}  // namespace talvora::cli

#endif
