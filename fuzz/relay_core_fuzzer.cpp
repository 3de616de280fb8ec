// The relay's rules on a stream of datagrams from a few sources, with time moving: rooms are
// opened and closed by loopback control, members join, send, flood and leave. The relay must
// never forward to anyone but the other member, nor hand out bytes outside the datagram.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "control_message.h"
#include "protocol.h"
#include "relay_core.h"

using namespace talvora;
using namespace talvora::relay;

namespace {

RelayLimits small_limits() {
  RelayLimits limits;
  limits.max_rooms = 8;
  limits.tracked_sources = 16;
  limits.junk_burst = 4;
  limits.remembered_nonces = 8;
  return limits;
}

}  // namespace

// Input: records of [source (1 byte), time step (1 byte), length (1 byte), bytes...]. Source
// 0 is the loopback room service; its records are (op, room) pairs turned into valid control.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<SocketAddress, 4> sources = {
      SocketAddress::ipv4(127, 0, 0, 1, 40000), SocketAddress::ipv4(198, 51, 100, 1, 5000),
      SocketAddress::ipv4(198, 51, 100, 1, 5001), SocketAddress::ipv4(203, 0, 113, 9, 6000)};
  Clock now{1'000'000, 1'765'000'000'000'000};
  RelayCore core(small_limits(), ControlKey{}, nullptr, 42, now.wall_us - 1);
  std::array<std::uint8_t, kControlSize> reply{};
  std::uint64_t nonce = 1;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t source = data[at] % sources.size();
    now.steady_us += std::uint64_t{data[at + 1]} * 50'000;
    now.wall_us += std::uint64_t{data[at + 1]} * 50'000;
    const std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
    std::span<const std::uint8_t> datagram(data + at + 3, length);
    at += 3 + length;
    ControlDatagram control{};
    if (source == 0 && length >= 2) {
      const ControlMessage message{
          data[at - length] % 2 ? ControlOp::open_room : ControlOp::close_room,
          static_cast<std::uint32_t>(data[at - length + 1] % 4), now.wall_us, nonce++};
      control = build_control_datagram(message, ControlKey{});
      datagram = control;
    }
    const Decision decision = core.handle(datagram, sources[source], now, reply);
    if (decision.action == Decision::Action::forward) {
      const bool inside =
          decision.payload.data() >= datagram.data() &&
          decision.payload.data() + decision.payload.size() <= datagram.data() + datagram.size();
      if (!inside || decision.destination == sources[source]) std::abort();
    }
    if (data[at - 1] == 0xff) core.sweep(now);
  }
  return 0;
}
