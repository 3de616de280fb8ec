// The application's async runtime: one asio::io_context served by a small pool of worker threads.
// start_b2b, the receive task and the keep-alive task run on it.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

namespace talvora {

class AsyncRuntime {
 public:
  explicit AsyncRuntime(unsigned worker_count = 2);
  ~AsyncRuntime();  // stops the context and joins the workers
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace talvora
