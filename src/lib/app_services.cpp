#include "lib/app_services.h"

namespace talvora {

AppServices::AppServices(std::shared_ptr<CommandBridge> bridge) : bridge_(std::move(bridge)) {}

bool AppServices::may_block(const std::string& name) {
  return CommandBridge::may_block(name) || name == "update_check" || name == "update_install";
}

void AppServices::call(const std::string& name, const Json& args, Reply reply) {
  if (name == "app_version") return reply(Json(config::kVersion));
  // This build has no update manifest configured: nothing is ever offered.
  if (name == "update_check") return reply(Json(nullptr));
  if (name == "update_install") return reply(Error{"No hay ninguna actualización disponible"});
  if (name == "app_restart") return reply(Error{"restart is not available on this build"});
  bridge_->dispatch(name, args, std::move(reply));
}

}  // namespace talvora
