// talvora-test-window: the desktop program with the bridge test page embedded instead of the
// panel, and the test report channel open. Built for the tests only; never installed.
//
//   talvora-test-window [QUERY]   QUERY is appended to the start page's address after "?"
#include "application.h"

int main(int argc, char** argv) {
  const auto platform = talvora::platform::make_default_platform();
  talvora::app::ApplicationOptions options;
  options.page = &talvora::app::embedded_page();
  options.start_query = argc > 1 ? argv[1] : "";
  options.test_report_channel = true;
  talvora::app::end_process(talvora::app::run_process(options, platform));
}
