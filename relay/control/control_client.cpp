/*
 * Sends a signed open or close request over a connected UDP socket and waits for the matching ack.
 * Both public calls funnel into request(), which builds the datagram once, resends it on silence
 * and checks replies with verify_control_ack. The client owns the descriptor from connect() until
 * its destructor. A mutex covers the whole exchange.
 */
#include "control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "native_socket_address.h"
#include "protocol.h"

namespace talvora::relay {

namespace {

const char* op_name(ControlOp op) {
  return op == ControlOp::open_room ? "open" : "close";
}

// Reads errno first, since the string building below may overwrite it.
Error os_error(const char* what) {
  const int code = errno;
  return Error::os(std::string(what) + ": " + std::strerror(code), code);
}

}  // namespace

Result<std::unique_ptr<ControlClient>> ControlClient::connect(const SocketAddress& relay,
                                                              ControlKey key,
                                                              ControlClientOptions options) {
  sockaddr_storage native{};
  const socklen_t length = to_native(relay, native);
  const int fd = ::socket(native.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("control socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&native), length) != 0) {
    // Captured before close(), which can change errno.
    Error error = os_error("control socket connect");
    ::close(fd);
    return error;
  }
  return std::unique_ptr<ControlClient>(new ControlClient(fd, relay, std::move(key), options));
}

ControlClient::ControlClient(int socket, SocketAddress relay, ControlKey key,
                             ControlClientOptions options)
    : socket_(socket), relay_(relay), key_(std::move(key)), options_(options) {}

ControlClient::~ControlClient() {
  ::close(socket_);
}

Status ControlClient::open_room(std::uint32_t room) {
  return request(ControlOp::open_room, room);
}

Status ControlClient::close_room(std::uint32_t room) {
  return request(ControlOp::close_room, room);
}

Status ControlClient::request(ControlOp op, std::uint32_t room) {
  if (!is_control_request(op)) return Error{"not a control request"};
  // Held until the ack or the final timeout. Otherwise one thread could receive and discard the
  // ack another is waiting for.
  std::lock_guard lock(mutex_);
  // One nonce for every attempt: a late ack of an earlier attempt answers this request too.
  const ControlRequest request =
      build_control_request(op, room, key_, protocol::wall_clock_micros());
  // One byte larger than a datagram: recv cuts an oversized one to 59 bytes, which fails the
  // exact-size check instead of passing as 58.
  std::array<std::uint8_t, kControlSize + 1> reply{};
  // With the defaults, 4 sends of 300 ms each, so silence is reported after about 1.2 s.
  for (int attempt = 0; attempt <= options_.retries; ++attempt) {
    // Send errors (e.g. ECONNREFUSED from an earlier attempt) count as silence.
    (void)::send(socket_, request.datagram.data(), request.datagram.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + options_.ack_timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Also keeps a negative timeout from poll, which would then wait forever.
      if (left.count() <= 0) break;
      pollfd waiting{socket_, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return os_error("control socket poll");
      if (ready <= 0) continue;
      // Non-blocking, because a datagram reported by poll can still be gone, and a blocking recv
      // would outlast the deadline.
      const ssize_t size = ::recv(socket_, reply.data(), reply.size(), MSG_DONTWAIT);
      if (size < 0) continue;  // ECONNREFUSED and the like: wait out the attempt
      // Anything else on the socket (stale acks, junk) is skipped.
      if (verify_control_ack(std::span(reply.data(), static_cast<std::size_t>(size)),
                             request.message, key_)) {
        return {};
      }
    }
  }
  return Error{"relay " + relay_.to_string() + " did not acknowledge " + op_name(op) + " of room " +
               std::to_string(room)};
}

}  // namespace talvora::relay
