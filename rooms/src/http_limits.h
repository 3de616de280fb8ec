// Bounds on what one client may make the HTTP server hold, so that neither memory nor time
// spent on a request depends on how the client sends it.
#pragma once

#include <chrono>
#include <cstddef>

namespace talvora::rooms {

struct HttpLimits {
  // Request line and header fields together; a browser sends well under 2 KB.
  std::size_t header_bytes = 8192;
  std::size_t header_fields = 64;
  // Whatever the transfer encoding: no request of the API takes a body.
  std::size_t body_bytes = 1024;
  // From accepting (or the previous answer) to the last byte of the request, TLS handshake
  // included: a client trickling bytes is cut off here, not per byte.
  std::chrono::milliseconds request_deadline{5000};
  std::chrono::milliseconds write_deadline{5000};
  // Connections open at once, per client address (IPv6: per /64) and in all.
  std::size_t connections_per_address = 64;
  std::size_t max_connections = 10000;
  // After refusing a request whose body is unread, read and drop this much (for this long) so
  // the answer is not lost to a reset.
  std::size_t linger_bytes = 65536;
  std::chrono::milliseconds linger_time{1000};
};

}  // namespace talvora::rooms
