// What the commands need from the running program: the platform backend, the session's
// workers and the async runtime they run on.
#pragma once

#include <asio/io_context.hpp>

#include "commands/session_commands.h"
#include "platform/platform.h"

namespace talvora {

SessionEnvironment make_session_environment(platform::Platform platform, asio::io_context& runtime);

}  // namespace talvora
