// POSIX implementation of the session's UDP socket.
#ifndef _WIN32

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "native_socket_address.h"
#include "platform/udp_socket.h"

namespace talvora::platform {

namespace {

// Copies errno first, before another call can change it. The GNU form of strerror_r may return a
// fixed string and leave the buffer untouched, so the returned pointer is used and not the buffer.
Error last_error() {
  const int code = errno;
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return Error::os(text, code);
}

}  // namespace

std::vector<SocketAddress> local_interface_addresses(bool v6) {
  std::vector<SocketAddress> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is tested before its
    // family is read.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    if (entry->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
    sockaddr_storage native{};
    // Only the size of the family's own structure is copied, since the source entry may be smaller
    // than sockaddr_storage.
    std::memcpy(&native, entry->ifa_addr, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    auto address = from_native(native);
    // Link-local IPv6 needs a scope the candidate format does not carry.
    if (v6 && address.address[0] == 0xfe && (address.address[1] & 0xc0) == 0x80) continue;
    address.port = 0;
    addresses.push_back(address);
  }
  freeifaddrs(list);
  return addresses;
}

UdpSocket::~UdpSocket() {
  close();
}

// The source is left at -1, so its destructor closes nothing and the descriptor keeps one owner.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // The old descriptor must be closed before it is overwritten, or it would leak; the
    // self-assignment test keeps this from closing the very handle being moved.
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local) {
  const int handle = ::socket(local.is_v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return last_error();
  // Ownership starts before the bind, so a failed bind closes the descriptor on return. The error
  // is built before that destructor runs, so close() cannot disturb its errno.
  UdpSocket socket(handle);
  sockaddr_storage native;
  const socklen_t length = to_native(local, native);
  if (::bind(handle, reinterpret_cast<sockaddr*>(&native), length) != 0) return last_error();
  return socket;
}

bool UdpSocket::is_open() const {
  return handle_ >= 0;
}

void UdpSocket::close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    // Resetting to -1 makes a second close() harmless; otherwise it could close an unrelated file
    // that had since been given the same number.
    handle_ = -1;
  }
}

// After this the destructor closes nothing: the caller must close the returned descriptor, which
// is -1 if none was held.
std::intptr_t UdpSocket::release() {
  const auto handle = handle_;
  handle_ = -1;
  return handle;
}

Result<UdpSocket> UdpSocket::duplicate() const {
  // The new descriptor is closed separately but refers to the same open socket, so the port stays
  // bound until the last one is closed. Non-blocking mode and the connected peer are shared by all
  // duplicates.
  const int handle = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (handle < 0) return last_error();
  return UdpSocket(handle);
}

Status UdpSocket::set_nonblocking(bool on) {
  const int fd = static_cast<int>(handle_);
  // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
  // alone would clear the others.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return last_error();
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) != 0) return last_error();
  return {};
}

// On a datagram socket this sends nothing: it fixes the peer for send() and makes the system drop
// datagrams from other addresses.
Status UdpSocket::connect(const SocketAddress& remote) {
  sockaddr_storage native;
  const socklen_t length = to_native(remote, native);
  if (::connect(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&native), length) != 0) {
    return last_error();
  }
  return {};
}

// After a bind to port 0 this is how the port picked by the system becomes known.
Result<SocketAddress> UdpSocket::local_address() const {
  sockaddr_storage native{};
  socklen_t length = sizeof native;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&native), &length) !=
      0) {
    return last_error();
  }
  return from_native(native);
}

Result<std::size_t> UdpSocket::send_to(std::span<const std::uint8_t> bytes,
                                       const SocketAddress& to) {
  sockaddr_storage native;
  const socklen_t length = to_native(to, native);
  // MSG_NOSIGNAL turns a possible SIGPIPE into an ordinary error return.
  const ssize_t sent = ::sendto(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr*>(&native), length);
  if (sent < 0) return last_error();
  return static_cast<std::size_t>(sent);
}

Result<std::size_t> UdpSocket::send(std::span<const std::uint8_t> bytes) {
  const ssize_t sent = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent < 0) return last_error();
  return static_cast<std::size_t>(sent);
}

// Polls first, then reads without blocking. An empty optional means no datagram, while an optional
// holding 0 is a datagram without payload. One longer than `into` is cut to fit, and the count is
// of the bytes stored.
Result<std::optional<std::size_t>> UdpSocket::receive(std::span<std::uint8_t> into,
                                                      std::chrono::milliseconds timeout,
                                                      SocketAddress* from) {
  pollfd waiting{static_cast<int>(handle_), POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    // A signal ends the wait early and looks like a time-out, so an empty result does not prove
    // that the full timeout has passed.
    if (errno == EINTR) return std::optional<std::size_t>{};
    return last_error();
  }
  if (ready == 0) return std::optional<std::size_t>{};
  sockaddr_storage native{};
  socklen_t length = sizeof native;
  // Readiness is no promise: another handle of the same socket may take the datagram first.
  // MSG_DONTWAIT keeps the call from blocking past the timeout then, and the EAGAIN case below
  // reports it as nothing received.
  const ssize_t received = ::recvfrom(static_cast<int>(handle_), into.data(), into.size(),
                                      MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&native), &length);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>{};
    return last_error();
  }
  // Written only when a datagram was read; on a time-out or an error the caller's address stays as
  // it was.
  if (from) *from = from_native(native);
  return std::optional<std::size_t>{static_cast<std::size_t>(received)};
}

}  // namespace talvora::platform

#endif  // _WIN32
