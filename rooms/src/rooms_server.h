// A running room service: the HTTP(S) server (Beast on Boost.Asio, event-driven), its I/O
// threads, the worker threads that compute answers (they may wait on Redis or a relay's ack,
// which must never stall the I/O threads), the maintenance thread around a RoomService and the
// optional metrics page. main() builds one from the options; tests build one with their own
// clock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection_gate.h"
#include "http_api.h"
#include "http_limits.h"
#include "metrics/latency_histogram.h"
#include "metrics/metrics_server.h"
#include "options.h"
#include "room_service.h"

namespace talvora::rooms {

class RoomsServer {
 public:
  // Binds the listening socket; the error text says what failed (certificate, address, ...).
  static Result<std::unique_ptr<RoomsServer>> start(const Options& options, RelayLink& relays,
                                                    RandomSource& random, const TimeSource& time);
  ~RoomsServer();
  RoomsServer(const RoomsServer&) = delete;
  RoomsServer& operator=(const RoomsServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:8787" and the like.
  std::string base_url() const;
  RoomService& service() { return *service_; }
  // The port of the metrics page; 0 without --metrics.
  int metrics_port() const { return metrics_ ? metrics_->port() : 0; }
  std::string metrics_text() const;

  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

 private:
  RoomsServer() = default;
  void accept();
  void on_accept(boost::asio::ip::tcp::socket socket);

  // Declared before the I/O context: sessions still queued in it use these when it is destroyed.
  std::unique_ptr<RoomService> service_;
  std::unique_ptr<HttpApi> api_;
  HttpLimits limits_;
  std::unique_ptr<ConnectionGate> gate_;
  metrics::LatencyHistogram latency_;
  std::size_t io_threads_ = 1;
  std::size_t requests_per_connection_ = 1;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  // After the I/O context: workers hand answers back to it until they are joined.
  std::unique_ptr<boost::asio::thread_pool> workers_;
  std::unique_ptr<metrics::MetricsServer> metrics_;
  std::jthread maintenance_;
  std::string scheme_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace talvora::rooms
