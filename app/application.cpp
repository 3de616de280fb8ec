#include "application.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bridge/command_bridge.h"
#include "commands/session_commands.h"
#include "lib/app_config.h"
#include "lib/app_services.h"
#include "lib/session_environment.h"
#include "lib/timer_resolution_bracket.h"
#include "runtime/async_runtime.h"
#include "shell/window_shell.h"
#include "state/app_state.h"
#include "update/updater.h"

namespace talvora::app {

Status run_application(const ApplicationOptions& options, const platform::Platform& platform) {
  auto shell = make_window_shell();

  auto storage = user_storage_paths(config::kIdentifier, config::kProductName);
  if (!storage) return storage.error();

  auto state = std::make_shared<AppState>();
  state->secrets = secrets::user_secret_store();
  auto runtime = std::make_unique<AsyncRuntime>();
  // This version has started: what an update left behind is no longer needed.
  if (auto installer = update::ReleaseInstaller::for_this_program()) installer->remove_previous();
  auto updater = std::make_shared<update::Updater>(
      update::UpdateConfig::from_build_and_environment(config::kVersion));
  // After a restart has started the new version: the session is stopped (leave sent) and this
  // process ends at once, from whichever thread the restart was asked on.
  auto end_process = [state] {
    end_session(*state);
    std::fflush(nullptr);
    std::_Exit(0);
  };
  auto services = std::make_shared<AppServices>(
      std::make_shared<CommandBridge>(state,
                                      make_session_environment(platform, runtime->context())),
      updater, end_process);

  ShellSettings settings;
  settings.window = WindowSpec{config::kWindowLabel,  config::kWindowTitle, config::kWindowWidth,
                               config::kWindowHeight, /*centred=*/true,     /*resizable=*/true};
  settings.storage = *storage;
  settings.page = options.page;
  settings.start_path = std::string("/") + config::kStartPage;
  settings.start_query = options.start_query;
  settings.calls = [services](const std::string& name, const Json& args, Reply reply) {
    services->call(name, args, std::move(reply));
  };
  settings.may_block = [](const std::string& name) { return AppServices::may_block(name); };
  settings.test_report_channel = options.test_report_channel;
  settings.driver_script = options.driver_script;
  // The leave goes out the moment the window is gone; the workers see the stop at their next wait.
  settings.on_closed = [state] { stop(*state); };

  const Status status = shell->run(settings);

  // The window is gone (and the shell has stopped the session when it closed, where it can).
  // The session's workers are joined while the runtime still runs the receive task, so nothing
  // they use is destroyed under them; a start_b2b still being set up finishes before the
  // runtime's workers are joined, and the second end joins the session it made.
  end_session(*state);
  runtime.reset();
  end_session(*state);
  return status;
}

int run_process(const ApplicationOptions& options, const platform::Platform& platform) {
  Status status;
  {
    TimerResolutionBracket bracket(platform.realtime.get());
    status = run_application(options, platform);
  }
  if (!status) {
    std::fprintf(stderr, "talvora: the application could not be run: %s\n",
                 status.error().message.c_str());
    if (options.fatal_error_window) show_fatal_error(status.error().message);
    return 1;
  }
  return 0;
}

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace talvora::app
