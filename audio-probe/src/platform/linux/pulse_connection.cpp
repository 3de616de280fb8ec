/*
 * Opens a context on a private main loop and runs that loop in the caller's thread. libpulse
 * callbacks happen only while one of the methods here iterates or dispatches the loop, so a caller
 * that stops calling them also stops receiving messages. open() uses run_until() itself to wait
 * for the connection to settle.
 */
#include "platform/linux/pulse_connection.h"

#include <algorithm>
#include <climits>

namespace talvora::platform {

namespace {
// One non-blocking round handles one message per stream channel; a burst after a long sleep
// needs a few. The bound only guards against a server that never stops talking.
constexpr int kMaxPendingRounds = 256;
}  // namespace

Result<std::unique_ptr<PulseConnection>> PulseConnection::open(const char* client_name,
                                                               std::chrono::milliseconds timeout) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->loop_ = pa_mainloop_new();
  if (connection->loop_ == nullptr) return Error{"PulseAudio: main loop could not be created"};
  connection->context_ = pa_context_new(pa_mainloop_get_api(connection->loop_), client_name);
  if (connection->context_ == nullptr) return Error{"PulseAudio: context could not be created"};
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return connection->error("PulseAudio: connect");
  }
  // The state passes through several good but unfinished stages, so the wait ends on READY or on a
  // state that is no longer good, and the check after it tells the two apart.
  pa_context* context = connection->context_;
  const bool settled = connection->run_until(
      [context] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      timeout);
  if (!settled) return error_from_code("PulseAudio: connect", PA_ERR_TIMEOUT);
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    return connection->error("PulseAudio: connect");
  }
  return connection;
}

// Also runs for a half-built object when open() returns early, hence the null checks. The context
// goes first because it uses the loop's API.
PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

bool PulseConnection::run_until(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // timeout.
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    wait_and_dispatch(left);
  }
  return true;
}

void PulseConnection::dispatch_pending() {
  for (int round = 0; round < kMaxPendingRounds; ++round) {
    if (pa_mainloop_iterate(loop_, 0, nullptr) <= 0) return;
  }
}

void PulseConnection::wait_and_dispatch(std::chrono::microseconds timeout) {
  // libpulse takes an int of microseconds and reads a negative value as waiting without end, so a
  // passed deadline becomes 0 and a long one is capped at INT_MAX, about 35 minutes.
  const auto microseconds = std::clamp<std::chrono::microseconds::rep>(timeout.count(), 0, INT_MAX);
  if (pa_mainloop_prepare(loop_, static_cast<int>(microseconds)) < 0) return;
  // An interrupted poll counts as an empty one; only a failed poll leaves nothing to dispatch.
  if (pa_mainloop_poll(loop_) < 0) return;
  pa_mainloop_dispatch(loop_);
}

Error PulseConnection::error(const std::string& what) const {
  return error_from_code(what, pa_context_errno(context_));
}

Error PulseConnection::error_from_code(const std::string& what, int code) {
  return Error::os(what + ": " + pa_strerror(code), code);
}

bool PulseConnection::context_failed() const {
  return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

}  // namespace talvora::platform
