// The parts of the UDP socket that every platform shares.
#include "platform/udp_socket.h"

namespace talvora::platform {

Result<UdpSocket> UdpSocket::bind_any_v4() {
  return bind(SocketAddress{});
}

Result<UdpSocket> UdpSocket::bind_any_like(const SocketAddress& remote) {
  SocketAddress any;
  any.is_v6 = remote.is_v6;
  return bind(any);
}

}  // namespace talvora::platform
