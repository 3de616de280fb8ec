#include "rooms_server.h"

#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace talvora::rooms {
namespace {

// Accepted connections that may wait for a worker, per worker.
constexpr std::size_t kQueuedPerWorker = 16;
constexpr std::chrono::seconds kMaintenancePeriod{1};

ServiceSettings service_settings(const Options& options) {
  ServiceSettings settings;
  for (const RelayOption& relay_option : options.relays) {
    settings.relay_addresses.push_back(relay_option.public_address);
  }
  settings.rooms.max_rooms = options.max_rooms;
  settings.create_limit =
      RateLimit{options.create_per_minute, std::max(1.0, options.create_per_minute)};
  settings.join_limit =
      RateLimit{options.join_per_minute, std::max(1.0, options.join_per_minute / 2)};
  const double requests_per_minute = options.requests_per_second * 60;
  settings.request_limit =
      RateLimit{requests_per_minute, std::max(1.0, options.requests_per_second * 5)};
  return settings;
}

}  // namespace

Result<std::unique_ptr<RoomsServer>> RoomsServer::start(const Options& options, RelayLink& relays,
                                                        RandomSource& random,
                                                        const TimeSource& time) {
  auto server = std::unique_ptr<RoomsServer>(new RoomsServer());
  if (options.cert_file.empty()) {
    server->http_ = std::make_unique<httplib::Server>();
    server->scheme_ = "http";
  } else {
    auto secure =
        std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
    if (!secure->is_valid()) {
      return Error{"cannot load the TLS certificate " + options.cert_file + " or key " +
                   options.key_file};
    }
    SSL_CTX_set_min_proto_version(secure->ssl_context(), TLS1_2_VERSION);
    server->http_ = std::move(secure);
    server->scheme_ = "https";
  }

  server->service_ = std::make_unique<RoomService>(service_settings(options), relays, random, time);
  HttpSettings http_settings;
  http_settings.allowed_origins = options.allowed_origins;
  server->api_ = std::make_unique<HttpApi>(*server->service_, http_settings);

  httplib::Server& http = *server->http_;
  server->api_->install(http);
  const std::size_t threads = options.threads;
  http.new_task_queue = [threads] { return new WorkerPool(threads, threads * kQueuedPerWorker); };
  http.set_keep_alive_max_count(options.keep_alive_requests);
  http.set_keep_alive_timeout(2);
  http.set_read_timeout(5);
  http.set_write_timeout(5);
  http.set_tcp_nodelay(true);
  // The server's own listen backlog is tiny; the listening socket is kept so it can be raised.
  int* listening_socket = &server->listening_socket_;
  http.set_socket_options([listening_socket](socket_t socket) {
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    *listening_socket = socket;
  });

  server->host_ = relay::format_socket_address(options.listen);
  const std::string bind_host = server->host_.substr(0, server->host_.rfind(':'));
  const std::string numeric_host =
      bind_host.starts_with('[') ? bind_host.substr(1, bind_host.size() - 2) : bind_host;
  const int wanted_port = std::stoi(server->host_.substr(server->host_.rfind(':') + 1));
  if (wanted_port == 0) {
    server->port_ = http.bind_to_any_port(numeric_host);
    if (server->port_ <= 0) return Error{"cannot listen on " + options.listen_text};
  } else {
    if (!http.bind_to_port(numeric_host, wanted_port)) {
      return Error{"cannot listen on " + options.listen_text};
    }
    server->port_ = wanted_port;
  }
  server->host_ = bind_host;
  // Calling listen() again on a listening socket only changes its backlog.
  if (server->listening_socket_ >= 0) ::listen(server->listening_socket_, SOMAXCONN);

  RoomService& service = *server->service_;
  server->maintenance_ = std::jthread(
      [&service](std::stop_token stop) { service.run_maintenance(stop, kMaintenancePeriod); });
  return server;
}

RoomsServer::~RoomsServer() {
  stop();
  maintenance_.request_stop();
  if (maintenance_.joinable()) maintenance_.join();
}

std::string RoomsServer::base_url() const {
  return scheme_ + "://" + host_ + ":" + std::to_string(port_);
}

bool RoomsServer::serve() {
  serving_ = true;
  if (stopping_) return true;
  const bool served = http_->listen_after_bind();
  finished_ = true;
  return served;
}

void RoomsServer::stop() {
  if (!http_) return;
  stopping_ = true;
  // The server can only be stopped once it runs: a stop that races serve() waits for that.
  while (serving_ && !finished_ && !http_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
}

}  // namespace talvora::rooms
