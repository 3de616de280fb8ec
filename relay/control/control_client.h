// The room service's side of the control channel: sends open/close requests to one relay and
// waits for the matching ack, retrying on silence. Blocking; safe to share between threads
// (requests to one relay are serialised).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "control_key.h"
#include "control_message.h"
#include "result.h"
#include "socket_address.h"

namespace talvora::relay {

struct ControlClientOptions {
  std::chrono::milliseconds ack_timeout{300};  // wait per attempt
  int retries = 3;                             // attempts after the first
};

class ControlClient {
 public:
  // Opens a UDP socket connected to `relay`; only that address's replies are received.
  static Result<std::unique_ptr<ControlClient>> connect(const SocketAddress& relay, ControlKey key,
                                                        ControlClientOptions options = {});
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Each succeeds once the relay acknowledged; the error text says what went wrong, e.g.
  // "relay 127.0.0.1:40000 did not acknowledge open of room 7".
  Status open_room(std::uint32_t room);
  Status close_room(std::uint32_t room);
  Status request(ControlOp op, std::uint32_t room);

  const SocketAddress& relay() const { return relay_; }

 private:
  ControlClient(int socket, SocketAddress relay, ControlKey key, ControlClientOptions options);

  int socket_;
  SocketAddress relay_;
  ControlKey key_;
  ControlClientOptions options_;
  std::mutex mutex_;
};

}  // namespace talvora::relay
