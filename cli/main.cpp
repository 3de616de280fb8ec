// talvora-cli: the engine without a window. One call per line on standard input,
// {"cmd": "NAME", "args": {...}}, one reply per line on standard output, {"ok": VALUE} or
// {"err": "TEXT"}. Replies of asynchronous calls are written when they finish, so they may come
// out of order. At end of input it waits for pending replies, stops any session and exits 0.
#include <unistd.h>

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <ostream>
#include <string>

#include "cli_session.h"

int main(int argc, char** argv) {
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
  const int reply_fd = ::dup(STDOUT_FILENO);
  if (reply_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("talvora-cli: standard output");
    return 1;
  }
  __gnu_cxx::stdio_filebuf<char> reply_buffer(reply_fd, std::ios::out);
  std::ostream replies(&reply_buffer);
  talvora::cli::Console console(options, replies);
  std::string line;
  while (std::getline(std::cin, line)) console.handle_line(line);
  console.finish();
  return 0;
}
