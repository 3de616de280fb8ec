// The command-line updater of a build pinned to a CA of its own: the build made the CA, compiled
// its PEM in (pinned_test_ca) and removed the file, so the pin can only come from the program.
//   pinned-update-check --check-update | --install-update
#include "update/update_command_line.h"

namespace talvora::update {
std::string_view pinned_test_ca();
}

int main(int argc, char** argv) {
  using namespace talvora::update;
  if (argc != 2) return 2;
  auto config = UpdateConfig::from_build_and_environment(TALVORA_VERSION);
  config.transfer.pinned_ca_pem = pinned_test_ca();
  return run_update_command(argv[1], std::move(config)).value_or(2);
}
