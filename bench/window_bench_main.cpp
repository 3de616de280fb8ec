// talvora-bench-window: the desktop program with the real panel, the test report channel open and
// a driver script that plays the DJ (bench/window_bench.sh). Built for the benches; never
// installed.
//
//   talvora-bench-window DRIVER_SCRIPT_FILE [QUERY]
#include <cstdio>
#include <fstream>
#include <sstream>

#include "application.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: talvora-bench-window DRIVER_SCRIPT_FILE [QUERY]\n", stderr);
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::fprintf(stderr, "talvora-bench-window: cannot read %s\n", argv[1]);
    return 2;
  }
  std::stringstream script;
  script << file.rdbuf();

  const auto platform = talvora::platform::make_default_platform();
  talvora::app::ApplicationOptions options;
  options.page = &talvora::app::embedded_page();
  options.start_query = argc > 2 ? argv[2] : "";
  options.test_report_channel = true;
  options.driver_script = script.str();
  options.fatal_error_window = false;
  talvora::app::end_process(talvora::app::run_process(options, platform));
}
