// The command line of talvora-rooms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http_limits.h"
#include "relay_control.h"
#include "result.h"
#include "service_limits.h"

namespace talvora::rooms {

struct RelayOption {
  SocketAddress control;       // where control datagrams go
  std::string public_address;  // the `relay_addr` handed to clients
};

struct Options {
  SocketAddress listen;
  std::string listen_text = "127.0.0.1:8787";
  std::vector<RelayOption> relays;
  std::string control_key_file;
  std::string cert_file;
  std::string key_file;
  std::vector<std::string> allowed_origins;
  std::size_t max_rooms = defaults::kMaxRooms;
  double create_per_minute = defaults::kCreatesPerMinute;
  double join_per_minute = defaults::kJoinsPerMinute;
  double requests_per_second = defaults::kRequestsPerSecond;
  std::size_t threads = defaults::kThreads;
  std::size_t keep_alive_requests = defaults::kKeepAliveRequests;
  std::size_t connections_per_address = HttpLimits{}.connections_per_address;
  // "memory", or "redis://HOST:PORT[/DB]" for rooms shared by several instances.
  std::string store = "memory";
  // A file whose first line is the Redis password; required for a Redis beyond this machine.
  std::string store_password_file;
  double waiting_lifetime_seconds = defaults::kWaitingLifetime.count();
  double room_lifetime_seconds = defaults::kRoomLifetime.count();
  // Where the Prometheus metrics page is served; empty: nowhere.
  std::string metrics_text;
  SocketAddress metrics;
  bool help = false;
};

std::string usage();

// Reads and checks the arguments (without the program name). Anything wrong is an error whose
// text says which option and why; the secret and certificate files are not opened here.
Result<Options> parse_options(const std::vector<std::string_view>& arguments);

}  // namespace talvora::rooms
