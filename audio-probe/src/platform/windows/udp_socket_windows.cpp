// Winsock implementation of the session's UDP socket.
// Winsock first: windows.h would bring in its older predecessor.
#include <winsock2.h>

#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>
// After the Winsock headers: the adapter list's types use theirs.
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "native_socket_address.h"
#include "platform/udp_socket.h"
#include "platform/windows/windows_error.h"

namespace talvora::platform {

namespace {

// Marks an object that owns no socket: closed, moved from or released. INVALID_SOCKET has the same
// bits, all ones.
constexpr std::intptr_t kNoHandle = -1;

// Call it directly after the failing call, since a later Winsock call on this thread may overwrite
// the code.
Error last_error() {
  return windows::os_error(static_cast<unsigned long>(WSAGetLastError()));
}

SOCKET native(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

// Winsock is started once for the process and never cleaned up: sockets live until exit.
Status start_winsock() {
  // The static initialiser runs once even when threads race here, and its result is kept, so a
  // failed start is reported to every later caller too.
  static int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // WSAStartup returns its error code directly; WSAGetLastError cannot be used for it.
  if (result != 0) return windows::os_error(static_cast<unsigned long>(result));
  return {};
}

// Without this, an ICMP "port unreachable" from an earlier send fails the next receive with
// WSAECONNRESET: a relay that restarts would look like a broken socket.
void ignore_port_unreachable(SOCKET socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  // The result is ignored on purpose: if the option is refused, receive() still treats
  // WSAECONNRESET as no datagram.
  WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
           nullptr);
}

}  // namespace

// Collects the unicast addresses of one family from the adapters that are up. A failed query and a
// machine without such addresses both give an empty list.
std::vector<SocketAddress> local_interface_addresses(bool v6) {
  std::vector<SocketAddress> addresses;
  const ULONG family = v6 ? AF_INET6 : AF_INET;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; a few tries are plenty.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // On overflow the call writes the size it needs into `size`, so the next round allocates that
    // much.
    buffer.resize(size);
    result = GetAdaptersAddresses(family, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return addresses;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKET_ADDRESS& raw = unicast->Address;
      if (raw.lpSockaddr == nullptr || raw.lpSockaddr->sa_family != family) continue;
      sockaddr_storage native{};
      // Copies only the structure that belongs to the family, as the source may be shorter than
      // sockaddr_storage; the rest stays zero.
      std::memcpy(&native, raw.lpSockaddr, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
      SocketAddress address = from_native(native);
      // Skips IPv6 link-local addresses (fe80::/10), which are ambiguous without a scope. The mask
      // keeps the top two bits of the second byte: 0xbf & 0xc0 is 0x80, so febf:: is skipped,
      // while fec0:: gives 0xc0 and stays.
      if (v6 && address.address[0] == 0xfe && (address.address[1] & 0xc0) == 0x80) continue;
      address.port = 0;
      addresses.push_back(address);
    }
  }
  return addresses;
}

UdpSocket::~UdpSocket() {
  close();
}

// Ownership moves with the handle; clearing the source keeps its destructor from closing a socket
// that now belongs here.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kNoHandle;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  // Without this test, a self-move would close the socket and lose it.
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
  if (auto started = start_winsock(); !started) return started.error();
  // Overlapped, so that an async runtime can adopt it; not inherited by child processes.
  const SOCKET handle = WSASocketW(local.is_v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP,
                                   nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) return last_error();
  // Owned from here on, so a failed bind closes the socket on return. The error is built before
  // that destructor runs, so closing cannot change its code.
  UdpSocket socket(static_cast<std::intptr_t>(handle));
  ignore_port_unreachable(handle);
  sockaddr_storage address;
  const socklen_t length = to_native(local, address);
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), length) != 0) return last_error();
  return socket;
}

bool UdpSocket::is_open() const {
  return handle_ != kNoHandle;
}

void UdpSocket::close() {
  if (handle_ != kNoHandle) {
    closesocket(native(handle_));
    handle_ = kNoHandle;
  }
}

// Hands the socket to the caller, who must close it; this object then counts as closed.
std::intptr_t UdpSocket::release() {
  const auto handle = handle_;
  handle_ = kNoHandle;
  return handle;
}

// The second descriptor refers to the same underlying socket, so both share its local port and its
// incoming datagrams. Each must be closed, and the socket lasts until the last one is.
Result<UdpSocket> UdpSocket::duplicate() const {
  WSAPROTOCOL_INFOW protocol{};
  if (WSADuplicateSocketW(native(handle_), GetCurrentProcessId(), &protocol) != 0) {
    return last_error();
  }
  const SOCKET handle = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                   &protocol, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) return last_error();
  return UdpSocket(static_cast<std::intptr_t>(handle));
}

Status UdpSocket::set_nonblocking(bool on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(native(handle_), FIONBIO, &mode) != 0) return last_error();
  return {};
}

// For UDP this exchanges no packets. It fixes the peer, which send() needs because it names no
// destination, and makes the system drop datagrams from other addresses.
Status UdpSocket::connect(const SocketAddress& remote) {
  sockaddr_storage address;
  const socklen_t length = to_native(remote, address);
  if (::connect(native(handle_), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return last_error();
  }
  return {};
}

Result<SocketAddress> UdpSocket::local_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return last_error();
  }
  return from_native(address);
}

Result<std::size_t> UdpSocket::send_to(std::span<const std::uint8_t> bytes,
                                       const SocketAddress& to) {
  sockaddr_storage address;
  const socklen_t length = to_native(to, address);
  const int sent =
      ::sendto(native(handle_), reinterpret_cast<const char*>(bytes.data()),
               static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&address), length);
  if (sent == SOCKET_ERROR) return last_error();
  return static_cast<std::size_t>(sent);
}

Result<std::size_t> UdpSocket::send(std::span<const std::uint8_t> bytes) {
  const int sent = ::send(native(handle_), reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size()), 0);
  if (sent == SOCKET_ERROR) return last_error();
  return static_cast<std::size_t>(sent);
}

// Separates three results: an error, an empty optional when there is no datagram to hand out, and
// a byte count. A count of 0 is a real datagram with no payload. `from` may be null, and is
// written only when a datagram arrived.
Result<std::optional<std::size_t>> UdpSocket::receive(std::span<std::uint8_t> into,
                                                      std::chrono::milliseconds timeout,
                                                      SocketAddress* from) {
  WSAPOLLFD waiting{native(handle_), POLLRDNORM, 0};
  // WSAPoll takes milliseconds: 0 checks and returns at once, and a negative value waits without
  // limit.
  const int ready = WSAPoll(&waiting, 1, static_cast<INT>(timeout.count()));
  if (ready == SOCKET_ERROR) return last_error();
  if (ready == 0) return std::optional<std::size_t>{};
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int received =
      ::recvfrom(native(handle_), reinterpret_cast<char*>(into.data()),
                 static_cast<int>(into.size()), 0, reinterpret_cast<sockaddr*>(&address), &length);
  if (received == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    // A datagram larger than the buffer arrives cut, as on POSIX.
    if (code == WSAEMSGSIZE) {
      // Winsock has already filled the buffer and the sender's address by now. A 1500-byte
      // datagram read into 1200 bytes returns 1200, and the rest is lost.
      if (from) *from = from_native(address);
      return std::optional<std::size_t>{into.size()};
    }
    // On a non-blocking socket, another reader may take the datagram between the poll and this
    // read. That counts as no datagram, so an empty result can come before the timeout is over.
    if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) return std::optional<std::size_t>{};
    return last_error();
  }
  if (from) *from = from_native(address);
  return std::optional<std::size_t>{static_cast<std::size_t>(received)};
}

}  // namespace talvora::platform
