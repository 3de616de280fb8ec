/*
 * Gathers the platform backend, newly made audio session workers and the caller's runtime for the
 * commands; the runtime is kept by pointer and must outlive the result.
 */
#include "lib/session_environment.h"

#include "commands/audio_session_workers.h"

namespace talvora {

SessionEnvironment make_session_environment(platform::Platform platform,
                                            asio::io_context& runtime) {
  SessionEnvironment environment;
  environment.workers = make_audio_session_workers();
  environment.platform = std::move(platform);
  environment.runtime = &runtime;
  return environment;
}

}  // namespace talvora
