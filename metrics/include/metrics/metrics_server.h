// Serves one Prometheus page at GET /metrics on an address of its own, from one thread of its
// own: a scraper every few seconds needs no more, and the servers' own loops stay untouched.
// Requests are read with a short deadline and answered one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "result.h"

namespace talvora::metrics {

class MetricsServer {
 public:
  using Render = std::function<std::string()>;

  // `address` is a numeric "IP:PORT" or "[IPv6]:PORT"; port 0 picks a free one.
  static Result<std::unique_ptr<MetricsServer>> start(const std::string& address, Render render);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const { return port_; }

 private:
  MetricsServer() = default;
  void run();
  void answer(int client);

  Render render_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace talvora::metrics
