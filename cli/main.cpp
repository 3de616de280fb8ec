// talvora-cli: the engine without a window. One call per line on standard input,
// {"cmd": "NAME", "args": {...}}, one reply per line on standard output, {"ok": VALUE} or
// {"err": "TEXT"}. Replies of asynchronous calls are written when they finish, so they may come
// out of order. At end of input it waits for pending replies, stops any session and exits 0.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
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
  talvora::cli::Console console(options, std::cout);
  std::string line;
  while (std::getline(std::cin, line)) console.handle_line(line);
  console.finish();
  return 0;
}
