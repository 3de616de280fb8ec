// A running room service: the HTTP(S) server, its workers and the maintenance thread around a
// RoomService. main() builds one from the options; tests build one with their own clock.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "http_api.h"
#include "options.h"
#include "room_service.h"
#include "worker_pool.h"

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

  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

 private:
  RoomsServer() = default;

  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<RoomService> service_;
  std::unique_ptr<HttpApi> api_;
  std::jthread maintenance_;
  std::string scheme_;
  std::string host_;
  int port_ = 0;
  int listening_socket_ = -1;
  std::atomic<bool> serving_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace talvora::rooms
