// Everything the page (or the headless console) can call: the thirteen commands of the bridge plus
// the shell's own services (application version, update check and install, restart).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/command_bridge.h"
#include "lib/app_config.h"
#include "update/updater.h"

namespace talvora {

class AppServices {
 public:
  // Without an updater nothing is offered. `end_process` ends the program after a restart has
  // started the new version.
  explicit AppServices(std::shared_ptr<CommandBridge> bridge,
                       std::shared_ptr<update::Updater> updater = nullptr,
                       std::function<void()> end_process = {});

  // Answers exactly once, possibly on another thread. Unknown names fail like unknown commands.
  void call(const std::string& name, const Json& args, Reply reply);

  // True for calls that may block or take long; a window shell runs these off its UI thread.
  static bool may_block(const std::string& name);

 private:
  void install_update(const Json& args, Reply reply);
  void restart(const Json& args, Reply reply);

  std::shared_ptr<CommandBridge> bridge_;
  std::shared_ptr<update::Updater> updater_;
  std::function<void()> end_process_;
};

}  // namespace talvora
