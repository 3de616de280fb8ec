// talvora-cli: the engine without a window. One call per line on standard input,
// {"cmd": "NAME", "args": {...}}, one reply per line on standard output, {"ok": VALUE} or
// {"err": "TEXT"}. Replies of asynchronous calls are written when they finish, so they may come
// out of order. At end of input it waits for pending replies, stops any session and exits 0;
// SIGINT or SIGTERM (Ctrl-C or Ctrl-Break on Windows) stops any session at once and exits 0.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <ostream>
#include <string>

#include "cli_session.h"
#include "console_code_page.h"
#include "input_lines.h"
#include "lib/timer_resolution_bracket.h"
#include "termination.h"

namespace {

#ifdef _WIN32
int duplicate_descriptor(int descriptor) {
  return _dup(descriptor);
}
int replace_descriptor(int from, int onto) {
  return _dup2(from, onto);
}
#else
int duplicate_descriptor(int descriptor) {
  return ::dup(descriptor);
}
int replace_descriptor(int from, int onto) {
  return ::dup2(from, onto);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Device names with accents print as written and typed ones match.
  talvora::cli::ConsoleCodePage code_page;
  talvora::cli::Options options;
  if (auto parsed = talvora::cli::parse_options(argc, argv, options); !parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
    return 2;
  }
  if (options.show_help) {
    std::fputs(talvora::cli::kUsage, stdout);
    return 0;
  }
  // Replies own standard output; the engine's diagnostic lines (some of which it writes to
  // standard output in the desktop program) are sent to standard error instead.
  std::fflush(stdout);
  const int reply_fd = duplicate_descriptor(fileno(stdout));
  if (reply_fd < 0 || replace_descriptor(fileno(stderr), fileno(stdout)) < 0) {
    std::perror("talvora-cli: standard output");
    return 1;
  }
#ifdef _WIN32
  // Reply lines end in a bare line feed on every system.
  _setmode(reply_fd, _O_BINARY);
#endif
  __gnu_cxx::stdio_filebuf<char> reply_buffer(reply_fd, std::ios::out);
  std::ostream replies(&reply_buffer);

  std::atomic<talvora::cli::Console*> running{nullptr};
  talvora::cli::end_cleanly_on_termination([&running, &code_page] {
    if (auto* console = running.load()) console->interrupt();
    code_page.restore();
  });
  const auto platform = talvora::platform::make_default_platform();
  talvora::TimerResolutionBracket timer_resolution(platform.realtime.get());
  talvora::cli::Console console(options, replies, platform);
  running = &console;
  talvora::cli::InputLines input(std::cin);
  std::string line;
  while (input.next(line)) console.handle_line(line);
  console.finish();
  running = nullptr;
  return 0;
}
