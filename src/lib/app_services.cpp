/*
 * Routes a named call either to the update services or, for names it does not handle itself, to
 * the command bridge. Update calls pick a language first, so that error texts match the panel, and
 * do their work on the calling thread before replying. The updater may be null, and each path that
 * uses it allows for that.
 */
#include "lib/app_services.h"

namespace talvora {
namespace {

// The panel names the language its texts are in ("lang"); without it the user's.
update::Language language_of(const Json& args, const update::Updater* updater) {
  // The contains test must come before the lookup: args is const, and operator[] on a const object
  // requires the key to exist.
  if (args.is_object() && args.contains("lang") && args["lang"].is_string())
    return update::language_named(args["lang"].get<std::string>());
  return updater ? updater->language() : update::user_language();
}

}  // namespace

AppServices::AppServices(std::shared_ptr<CommandBridge> bridge,
                         std::shared_ptr<update::Updater> updater,
                         std::function<void()> end_process)
    : bridge_(std::move(bridge)),
      updater_(std::move(updater)),
      end_process_(std::move(end_process)) {}

// Keep these names in step with call(): a slow command left out here would run on the window's UI
// thread.
bool AppServices::may_block(const std::string& name) {
  return CommandBridge::may_block(name) || name == "update_check" || name == "update_install" ||
         name == "app_restart";
}

void AppServices::call(const std::string& name, const Json& args, Reply reply) {
  if (name == "app_version") return reply(Json(config::kVersion));
  if (name == "update_check") {
    if (!updater_) return reply(Json(nullptr));
    auto offer = updater_->check(language_of(args, updater_.get()));
    if (!offer) return reply(offer.error());
    return reply(std::move(*offer));
  }
  if (name == "update_install") return install_update(args, std::move(reply));
  if (name == "app_restart") return restart(args, std::move(reply));
  bridge_->dispatch(name, args, std::move(reply));
}

void AppServices::install_update(const Json& args, Reply reply) {
  const update::Language language = language_of(args, updater_.get());
  if (!updater_) return reply(Error{update::no_update_offered(language)});
  std::optional<std::int64_t> handle;
  if (args.is_object() && args.contains("handle")) {
    // A missing handle is passed on as none, but one that is present must be an integer: 7 is
    // accepted, while 7.0, "7" and null are refused.
    if (!args["handle"].is_number_integer())
      return reply(Error{"invalid args `handle` for command `update_install`"});
    handle = args["handle"].get<std::int64_t>();
  }
  if (auto installed = updater_->install(handle, language); !installed)
    return reply(installed.error());
  reply(Json(nullptr));
}

void AppServices::restart(const Json& args, Reply reply) {
  // Both are checked before anything starts, so a new version is never launched by a process that
  // has no way to end itself.
  if (!updater_ || !end_process_) return reply(Error{"restart is not available on this build"});
  if (auto started = updater_->restart(language_of(args, updater_.get())); !started)
    return reply(started.error());
  // The new version is on its way; this one stops its session and ends without answering.
  end_process_();
}

}  // namespace talvora
