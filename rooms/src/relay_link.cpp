/*
 * Passes room opens and closes to the relays through two control clients per relay, kept in
 * parallel vectors under the relay's position in the list given to connect().
 */
#include "relay_link.h"

namespace talvora::rooms {

// All or nothing: the first client that cannot be set up ends the call with its error, and the
// clients made so far are destroyed with `link`.
Result<std::unique_ptr<ControlRelayLink>> ControlRelayLink::connect(
    const std::vector<SocketAddress>& relays, const relay::ControlKey& key,
    relay::ControlClientOptions options) {
  auto link = std::unique_ptr<ControlRelayLink>(new ControlRelayLink());
  for (const SocketAddress& address : relays) {
    auto opener = relay::ControlClient::connect(address, key, options);
    if (!opener) return opener.error();
    auto closer = relay::ControlClient::connect(address, key, options);
    if (!closer) return closer.error();
    link->openers_.push_back(std::move(opener).value());
    link->closers_.push_back(std::move(closer).value());
  }
  return link;
}

Status ControlRelayLink::open_room(std::size_t relay_index, std::uint32_t room) {
  if (relay_index >= openers_.size()) return Error{"no such relay"};
  return openers_[relay_index]->open_room(room);
}

Status ControlRelayLink::close_room(std::size_t relay_index, std::uint32_t room) {
  if (relay_index >= closers_.size()) return Error{"no such relay"};
  return closers_[relay_index]->close_room(room);
}

}  // namespace talvora::rooms
