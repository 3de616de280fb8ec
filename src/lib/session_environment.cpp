#include "lib/session_environment.h"

namespace talvora {

SessionEnvironment make_session_environment(platform::Platform platform, asio::io_context& runtime) {
  SessionEnvironment environment;
  environment.platform = std::move(platform);
  environment.runtime = &runtime;
  return environment;
}

}  // namespace talvora
