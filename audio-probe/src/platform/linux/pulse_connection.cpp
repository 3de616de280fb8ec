#include "platform/linux/pulse_connection.h"

namespace talvora::platform {

namespace {

void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

struct Deadline {
  pa_threaded_mainloop* loop = nullptr;
  bool passed = false;
};

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<Deadline*>(userdata);
  deadline->passed = true;
  pa_threaded_mainloop_signal(deadline->loop, 0);
}

}  // namespace

Result<std::unique_ptr<PulseConnection>> PulseConnection::open(const char* client_name,
                                                               std::chrono::milliseconds timeout) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return Error{"PulseAudio: main loop could not be created"};
  connection->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name);
  if (connection->context_ == nullptr) return Error{"PulseAudio: context could not be created"};
  pa_context_set_state_callback(connection->context_, on_context_state, connection->loop_);
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return connection->error("PulseAudio: connect");
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return Error{"PulseAudio: main loop could not be started"};
  }
  connection->started_ = true;

  PulseLock lock(*connection);
  pa_context* context = connection->context_;
  const bool settled = connection->wait_until(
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

PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    if (started_) lock();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (started_) unlock();
  }
  if (loop_ != nullptr) {
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

bool PulseConnection::wait_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  if (done()) return true;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  Deadline deadline{loop_, false};
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
  pa_time_event* timer = api->time_new(api, &when, on_deadline, &deadline);
  bool finished = false;
  while (!(finished = done()) && !deadline.passed) pa_threaded_mainloop_wait(loop_);
  api->time_free(timer);
  return finished;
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
