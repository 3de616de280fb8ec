#include "runtime/async_runtime.h"

namespace talvora {

// Concurrency hint 1: a worker that finds a completion runs it itself instead of waking another
// worker to go on watching the sockets. Each received datagram then costs one thread wake-up
// instead of nearly three, once per 10 ms for as long as a session runs. The context stays fully
// locked, so every worker may still run it; the second worker keeps the runtime responsive while
// a command waits (start_b2b waits for the previous session's workers to end).
AsyncRuntime::AsyncRuntime(unsigned worker_count)
    : context_(1), work_(asio::make_work_guard(context_)) {
  if (worker_count == 0) worker_count = 1;
  workers_.reserve(worker_count);
  for (unsigned i = 0; i < worker_count; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

AsyncRuntime::~AsyncRuntime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

}  // namespace talvora
