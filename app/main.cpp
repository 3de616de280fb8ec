// talvora: the desktop program. One window showing the embedded control panel; closing it ends
// the process and any running session. "--check-update" and "--install-update" run the updater
// without a window (update/update_command_line.h).
#include <string>

#include "application.h"
#include "lib/app_config.h"
#include "update/update_command_line.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    if (auto code = talvora::update::run_update_command(argv[1], talvora::config::kVersion))
      return *code;
  }
  const auto platform = talvora::platform::make_default_platform();
  talvora::app::ApplicationOptions options;
  options.page = &talvora::app::embedded_page();
  talvora::app::end_process(talvora::app::run_process(options, platform));
}
