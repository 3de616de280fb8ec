// The console's code pages while talvora-cli runs. A Windows console shows and reads text in its
// own code pages (850 on a Spanish system) while the program's text is UTF-8, so both are set to
// UTF-8 for the program's life and the previous ones given back at its end. Elsewhere, or
// without a console, nothing changes.
#pragma once

#include <atomic>

namespace talvora::cli {

class ConsoleCodePage {
 public:
  ConsoleCodePage();
  ~ConsoleCodePage() { restore(); }
  ConsoleCodePage(const ConsoleCodePage&) = delete;
  ConsoleCodePage& operator=(const ConsoleCodePage&) = delete;

  // Gives the previous code pages back; once, from any thread (also an end that skips
  // destructors).
  void restore();

 private:
  unsigned input_ = 0;  // 0: left unchanged
  unsigned output_ = 0;
  std::atomic<bool> restored_{false};
};

}  // namespace talvora::cli
