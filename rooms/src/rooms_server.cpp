/*
 * Turns the options into a listening room service and runs it until it is stopped. start() builds
 * the parts in the order they need each other; accept() then passes each new connection to
 * on_accept(), which gives it a session of its own, plain or TLS. Connections are handled on the
 * threads inside serve(), and sessions are handed the worker pool for slower work. A maintenance
 * thread and the optional metrics page run beside them. They share service_, so the destructor
 * ends the page, the workers and the maintenance thread before the members go.
 */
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

#include "control_key.h"
#include "http_session.h"
#include "memory_room_state.h"
#include "metrics/prometheus_text.h"
#include "rate_limiter.h"
#include "redis_room_state.h"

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
  settings.rooms.unjoined_lifetime = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.waiting_lifetime_seconds));
  settings.rooms.max_lifetime = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.room_lifetime_seconds));
  settings.create_limit = create_rate_limit(options.create_per_minute);
  settings.join_limit = join_rate_limit(options.join_per_minute);
  settings.request_limit = request_rate_limit(options.requests_per_second);
  return settings;
}

Result<asio::ssl::context> tls_context(const Options& options) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  boost::system::error_code error;
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use,
                      error);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  // Each step runs only while `error` is clear, so the first failure reaches the check below
  // instead of being overwritten by a later success.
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
  // An IPv6 listening socket can take IPv4 clients too, and those arrive as IPv6 addresses with
  // the IPv4 one inside. Unwrapping gives such a client the same text as on an IPv4 socket.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

Result<std::unique_ptr<RoomsServer>> RoomsServer::start(const Options& options, RelayLink& relays,
                                                        RandomSource& random,
                                                        const TimeSource& time) {
  // Already owned here, so each early return below runs the destructor on a half-built server;
  // this is why it checks workers_ and maintenance_ before joining them.
  auto server = std::unique_ptr<RoomsServer>(new RoomsServer());
  server->scheme_ = "http";
  if (!options.cert_file.empty()) {
    auto context = tls_context(options);
    if (!context) return context.error();
    server->tls_.emplace(std::move(*context));
    server->scheme_ = "https";
  }

  ServiceSettings settings = service_settings(options);
  if (!options.control_key_file.empty()) {
    auto key = relay::ControlKey::load(options.control_key_file);
    if (!key) return key.error();
    settings.room_key_secret.assign(key->bytes().begin(), key->bytes().end());
  }
  if (options.store == "memory") {
    server->service_ = std::make_unique<RoomService>(settings, relays, random, time);
  } else {
    auto address = parse_redis_url(options.store);
    if (!address) return address.error();
    if (!options.store_password_file.empty()) {
      auto password = read_redis_password(options.store_password_file);
      if (!password) return password.error();
      address->password = std::move(*password);
    }
    RedisStateSettings redis_settings;
    redis_settings.relay_names = settings.relay_addresses;
    redis_settings.rooms = settings.rooms;
    // In the order of the Limit values: create, join, request.
    redis_settings.limits = {settings.create_limit, settings.join_limit, settings.request_limit};
    auto state = std::make_unique<RedisRoomState>(*address, redis_settings, random);
    if (const Status reached = state->ping(); !reached) {
      std::fprintf(stderr,
                   "talvora-rooms: Redis at %s not reachable yet; answering 503 until it is\n",
                   options.store.c_str());
    }
    server->service_ = std::make_unique<RoomService>(settings, relays, std::move(state), time);
  }
  HttpSettings http_settings;
  http_settings.allowed_origins = options.allowed_origins;
  http_settings.max_header_fields = server->limits_.header_fields;
  server->api_ = std::make_unique<HttpApi>(*server->service_, http_settings);
  server->limits_.connections_per_address = options.connections_per_address;
  server->gate_ = std::make_unique<ConnectionGate>(server->limits_.connections_per_address,
                                                   server->limits_.max_connections);
  // At least one worker, which also keeps the clamp below valid, as its upper bound must not be
  // under 1. With 4 workers, 8 cores give 4 I/O threads and 2 cores give 2; an unknown core count
  // reads as 0 and becomes 1.
  const std::size_t workers = std::max<std::size_t>(options.threads, 1);
  server->workers_ = std::make_unique<asio::thread_pool>(workers);
  // Reading and writing need few threads; the answers' waiting happens on the workers.
  server->io_threads_ = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, workers);
  server->requests_per_connection_ = std::max<std::size_t>(options.keep_alive_requests, 1);

  asio::ip::address address;
  if (options.listen.is_v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(options.listen.address.begin(), bytes.size(), bytes.begin());
    address = asio::ip::address_v6(bytes);
  } else {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(options.listen.address.begin(), bytes.size(), bytes.begin());
    address = asio::ip::address_v4(bytes);
  }
  boost::system::error_code error;
  const tcp::endpoint endpoint(address, options.listen.port);
  auto& acceptor = server->acceptor_.emplace(server->io_);
  acceptor.open(endpoint.protocol(), error);
  // Both options have to be set before bind(). Reuse lets a restart take the port while old
  // connections linger; v6_only(false) lets an IPv6 wildcard address take IPv4 clients as well.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Error{"cannot listen on " + options.listen_text + ": " + error.message()};
  // Asked back from the socket, because port 0 in the options makes the system choose one.
  server->port_ = acceptor.local_endpoint().port();
  const std::string listen = options.listen.to_string();  // "[::1]:8787": the host keeps brackets
  server->host_ = listen.substr(0, listen.rfind(':'));
  // This only queues the first accept: clients can connect from listen() on, but wait in the
  // backlog until serve() runs the I/O context.
  server->accept();

  if (!options.metrics_text.empty()) {
    // The callback keeps a bare pointer, which holds because the server stays at its heap address
    // and the destructor drops metrics_ first. The callback reads service_, so that has to exist
    // by now.
    RoomsServer* raw = server.get();
    auto metrics =
        metrics::MetricsServer::start(options.metrics_text, [raw] { return raw->metrics_text(); });
    if (!metrics) return metrics.error();
    server->metrics_ = std::move(*metrics);
  }

  RoomService& service = *server->service_;
  server->maintenance_ = std::jthread(
      [&service](std::stop_token stop) { service.run_maintenance(stop, kMaintenancePeriod); });
  return server;
}

RoomsServer::~RoomsServer() {
  // The page goes first, as its callback reads service_. serve() has to have returned before
  // destruction: nothing here waits for its threads, and they use io_.
  metrics_.reset();
  stop();
  if (workers_) {
    // Answers not yet started are dropped; running ones finish before the service goes.
    workers_->stop();
    workers_->join();
  }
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
                            // A failed accept, of a connection already reset for example, skips
                            // on_accept() and the loop goes on. Each call queues one accept, so
                            // leaving out the accept() below would end listening after one client.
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
  // HttpSession is a template, so the Shared of a plain and of a TLS session are unrelated types;
  // the TLS branch builds its own from the same members.
  const typename HttpSession<boost::beast::tcp_stream>::Shared shared{
      *api_, *gate_, limits_, requests_per_connection_, *workers_, latency_};
  if (tls_) {
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    std::make_shared<HttpSession<TlsStream>>(
        TlsStream(boost::beast::tcp_stream(std::move(socket)), *tls_),
        typename HttpSession<TlsStream>::Shared{*api_, *gate_, limits_, requests_per_connection_,
                                                *workers_, latency_},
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
  // Starts at 1 because the calling thread is the first I/O thread: an io_threads_ of 4 adds three
  // helpers. Their destructors join, so serve() returns once they have all left run().
  for (std::size_t i = 1; i < io_threads_; ++i) helpers.emplace_back([this] { io_.run(); });
  io_.run();
  return true;
}

void RoomsServer::stop() {
  // Set first: an accept handler that checks it from here on queues no further accept, and a later
  // serve() returns at once. The destructor calls stop() again, so it must bear repeating.
  stopping_ = true;
  // Closing the acceptor is posted so it runs on an I/O thread, not beside one.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
  io_.stop();
}

std::string RoomsServer::metrics_text() const {
  metrics::PrometheusText page;
  const ServiceCounters& counters = service_->counters();
  // counts() fails while the shared state cannot be reached. The two gauges are then left out
  // rather than shown as 0, which would read as no rooms; the counters below are kept in this
  // process and appear either way.
  if (const auto counted = service_->counts()) {
    page.family("talvora_rooms_live", "gauge", "Rooms issued and not yet ended.");
    page.sample("talvora_rooms_live", static_cast<double>(counted->live));
    page.family("talvora_rooms_waiting", "gauge", "Live rooms waiting for their second DJ.");
    page.sample("talvora_rooms_waiting", static_cast<double>(counted->waiting));
  }
  page.family("talvora_rooms_created_total", "counter", "Rooms created.");
  page.sample("talvora_rooms_created_total", static_cast<double>(counters.created.load()));
  page.family("talvora_rooms_joins_total", "counter", "Second DJs admitted to a room.");
  page.sample("talvora_rooms_joins_total", static_cast<double>(counters.joined.load()));
  page.family("talvora_rooms_rejections_total", "counter", "Requests refused, by reason.");
  // The index doubles as the Rejection value, so kRejectionNames must follow the enum's order or
  // reasons get the wrong label.
  for (std::size_t index = 0; index < kRejectionNames.size(); ++index) {
    page.sample("talvora_rooms_rejections_total",
                static_cast<double>(counters.rejections(static_cast<Rejection>(index))), "reason",
                kRejectionNames[index]);
  }
  page.family("talvora_rooms_rate_limited_total", "counter",
              "Requests refused with 429 by a per-address limit.");
  // Already one of the reasons above, given again under a name of its own: three such refusals
  // show as 3 in both families, so the two must not be added up.
  page.sample("talvora_rooms_rate_limited_total",
              static_cast<double>(counters.rejections(Rejection::rate_limited)));
  page.histogram("talvora_rooms_request_duration_seconds",
                 "From a request's header read to its answer ready.", latency_);
  return page.text();
}

}  // namespace talvora::rooms
