// The real talvora-relay as a child process on a loopback port chosen by the system, with one
// room opened through its control channel.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "relay_control.h"
#include "test_support/child_process.h"

namespace talvora::testing_support {

class RelayProcess {
 public:
  RelayProcess()
      : child_(TALVORA_RELAY_BINARY, {"--listen", "127.0.0.1:0", "--stats-interval", "0"}) {
    if (!child_.started()) throw std::runtime_error("cannot start " TALVORA_RELAY_BINARY);
    const auto listening = child_.wait_for("listening on ([^,]+),", std::chrono::seconds(10));
    if (!listening) throw std::runtime_error("relay did not start: " + child_.output());
    address_ = *listening;
  }

  ~RelayProcess() { child_.kill(); }

  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // "127.0.0.1:PORT"
  const std::string& address() const { return address_; }
  pid_t pid() const { return child_.pid(); }

  // Opens `room` the way the room service does; without a key the relay trusts loopback.
  Status open_room(std::uint32_t room) {
    auto relay = SocketAddress::parse(address_);
    if (!relay) return relay.error();
    auto client = relay::ControlClient::connect(*relay, relay::ControlKey{});
    if (!client) return client.error();
    return (*client)->open_room(room);
  }

 private:
  test_support::ChildProcess child_;
  std::string address_;
};

}  // namespace talvora::testing_support
