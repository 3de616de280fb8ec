// Everything the page (or the headless console) can call: the eight commands of the bridge plus
// the shell's own services (application version, update check and install, restart).
#pragma once

#include <memory>
#include <string>

#include "bridge/command_bridge.h"
#include "lib/app_config.h"

namespace talvora {

class AppServices {
 public:
  explicit AppServices(std::shared_ptr<CommandBridge> bridge);

  // Answers exactly once, possibly on another thread. Unknown names fail like unknown commands.
  void call(const std::string& name, const Json& args, Reply reply);

  // True for calls that may block or take long; a window shell runs these off its UI thread.
  static bool may_block(const std::string& name);

 private:
  std::shared_ptr<CommandBridge> bridge_;
};

}  // namespace talvora
