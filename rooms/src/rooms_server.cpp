#include "rooms_server.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "http_session.h"
#include "rate_limiter.h"

namespace talvora::rooms {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

Result<asio::ssl::context> tls_context(const Options& options) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  boost::system::error_code error;
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use,
                      error);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  if (!error) context.use_certificate_chain_file(options.cert_file, error);
  if (!error) context.use_private_key_file(options.key_file, asio::ssl::context::pem, error);
  if (error) {
    return Error{"cannot load the TLS certificate " + options.cert_file + " or key " +
                 options.key_file};
  }
  return context;
}

// The address as the rate limits key it: IPv4 seen through a dual-stack socket is IPv4.
std::string client_address(const tcp::endpoint& remote) {
  asio::ip::address address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

Result<std::unique_ptr<RoomsServer>> RoomsServer::start(const Options& options, RelayLink& relays,
                                                        RandomSource& random,
                                                        const TimeSource& time) {
  auto server = std::unique_ptr<RoomsServer>(new RoomsServer());
  server->scheme_ = "http";
  if (!options.cert_file.empty()) {
    auto context = tls_context(options);
    if (!context) return context.error();
    server->tls_.emplace(std::move(*context));
    server->scheme_ = "https";
  }

  server->service_ = std::make_unique<RoomService>(service_settings(options), relays, random, time);
  HttpSettings http_settings;
  http_settings.allowed_origins = options.allowed_origins;
  http_settings.max_header_fields = server->limits_.header_fields;
  server->api_ = std::make_unique<HttpApi>(*server->service_, http_settings);
  server->limits_.connections_per_address = options.connections_per_address;
  server->gate_ = std::make_unique<ConnectionGate>(server->limits_.connections_per_address,
                                                   server->limits_.max_connections);
  server->threads_ = std::max<std::size_t>(options.threads, 1);
  server->requests_per_connection_ = std::max<std::size_t>(options.keep_alive_requests, 1);

  const std::string listen = relay::format_socket_address(options.listen);
  const std::string bind_host = listen.substr(0, listen.rfind(':'));
  const std::string numeric_host =
      bind_host.starts_with('[') ? bind_host.substr(1, bind_host.size() - 2) : bind_host;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(numeric_host, error);
  if (error) return Error{"cannot listen on " + options.listen_text};
  const auto wanted_port =
      static_cast<std::uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
  const tcp::endpoint endpoint(address, wanted_port);
  auto& acceptor = server->acceptor_.emplace(server->io_);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Error{"cannot listen on " + options.listen_text + ": " + error.message()};
  server->port_ = acceptor.local_endpoint().port();
  server->host_ = bind_host;
  server->accept();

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

void RoomsServer::accept() {
  // Each connection gets its own strand: its handlers never run at once, on any thread.
  acceptor_->async_accept(asio::make_strand(io_),
                          [this](boost::system::error_code error, tcp::socket socket) {
                            if (error == asio::error::operation_aborted || stopping_) return;
                            if (!error) on_accept(std::move(socket));
                            accept();
                          });
}

void RoomsServer::on_accept(tcp::socket socket) {
  boost::system::error_code error;
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;
  std::string client = client_address(remote);
  std::string key = rate_limit_key(client);
  if (!gate_->enter(key)) return;  // the socket closes here
  socket.set_option(tcp::no_delay(true), error);
  const typename HttpSession<boost::beast::tcp_stream>::Shared shared{*api_, *gate_, limits_,
                                                                      requests_per_connection_};
  if (tls_) {
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    std::make_shared<HttpSession<TlsStream>>(
        TlsStream(boost::beast::tcp_stream(std::move(socket)), *tls_),
        typename HttpSession<TlsStream>::Shared{*api_, *gate_, limits_, requests_per_connection_},
        std::move(client), std::move(key))
        ->start();
  } else {
    std::make_shared<HttpSession<boost::beast::tcp_stream>>(
        boost::beast::tcp_stream(std::move(socket)), shared, std::move(client), std::move(key))
        ->start();
  }
}

bool RoomsServer::serve() {
  if (stopping_) return true;
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < threads_; ++i) helpers.emplace_back([this] { io_.run(); });
  io_.run();
  return true;
}

void RoomsServer::stop() {
  stopping_ = true;
  // Closing the acceptor is posted so it runs on an I/O thread, not beside one.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
  io_.stop();
}

}  // namespace talvora::rooms
