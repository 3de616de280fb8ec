// talvora: the desktop program. One window showing the embedded control panel; closing it ends
// the process and any running session.
#include "application.h"

int main() {
  const auto platform = talvora::platform::make_default_platform();
  talvora::app::ApplicationOptions options;
  options.page = &talvora::app::embedded_page();
  return talvora::app::run_process(options, platform);
}
