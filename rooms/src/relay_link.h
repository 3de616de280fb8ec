// How the service tells its relays that a room was issued or has ended. An interface so the
// service's logic can be tested without relays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "relay_control.h"
#include "result.h"

namespace talvora::rooms {

class RelayLink {
 public:
  virtual ~RelayLink() = default;
  // Succeeds once relay `relay_index` acknowledged.
  virtual Status open_room(std::size_t relay_index, std::uint32_t room) = 0;
  virtual Status close_room(std::size_t relay_index, std::uint32_t room) = 0;
};

// The real channel: control datagrams on each relay's own UDP port.
class ControlRelayLink final : public RelayLink {
 public:
  static Result<std::unique_ptr<ControlRelayLink>> connect(
      const std::vector<SocketAddress>& relays, const relay::ControlKey& key,
      relay::ControlClientOptions options = {});

  Status open_room(std::size_t relay_index, std::uint32_t room) override;
  Status close_room(std::size_t relay_index, std::uint32_t room) override;

 private:
  // Opens and closes use clients of their own, so a backlog of closes to a slow relay never
  // holds up the creation of rooms.
  std::vector<std::unique_ptr<relay::ControlClient>> openers_;
  std::vector<std::unique_ptr<relay::ControlClient>> closers_;
};

}  // namespace talvora::rooms
