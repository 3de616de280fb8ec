#include "runtime/async_runtime.h"

namespace talvora {

AsyncRuntime::AsyncRuntime(unsigned worker_count) : work_(asio::make_work_guard(context_)) {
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
