/*
 * Moves datagrams between one UDP socket and RelayCore. The socket is opened and bound first, the
 * constructor then wires the batch buffers once, and run loops over them: receive a batch, let the
 * core decide on each datagram, send what is left, do the timed work. The loop's state belongs to
 * the thread inside run; other threads read the atomic sent_ or the snapshot copied under
 * snapshot_mutex_. Payloads are sent from where they lie, so a batch must be sent before the next
 * receive overwrites the buffers.
 */
#include "relay_server.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control_message.h"
#include "native_socket_address.h"
#include "protocol.h"

namespace talvora::relay {

namespace {

// One byte more than the largest link datagram, so anything larger shows as oversize.
constexpr std::size_t kReceiveBufferSize = kLargestDatagram + 1;

Error os_error(const std::string& what) {
  // Read first, because building the message may itself change errno.
  const int code = errno;
  return Error::os(what + ": " + std::strerror(code), code);
}

std::uint64_t micros_of(std::chrono::seconds seconds) {
  return static_cast<std::uint64_t>(seconds.count()) * 1'000'000;
}

}  // namespace

// The steady time drives the loop's deadlines and does not jump when the system's date is set; the
// wall time is there for the core.
Clock system_clock_now() {
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  return Clock{static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::microseconds>(steady).count()),
               protocol::wall_clock_micros()};
}

// Receive arrays and replies share the index of the received datagram; destinations and send
// arrays are indexed by position in the outgoing batch. The message headers hold pointers into
// this same object, so it must stay at one address once wired.
struct RelayServer::Buffers {
  std::array<std::array<std::uint8_t, kReceiveBufferSize>, kBatchSize> receive{};
  std::array<sockaddr_storage, kBatchSize> sources{};
  std::array<iovec, kBatchSize> receive_vectors{};
  std::array<mmsghdr, kBatchSize> receive_messages{};
  std::array<std::array<std::uint8_t, kControlSize>, kBatchSize> replies{};
  std::array<sockaddr_storage, kBatchSize> destinations{};
  std::array<iovec, kBatchSize> send_vectors{};
  std::array<mmsghdr, kBatchSize> send_messages{};
};

Result<std::unique_ptr<RelayServer>> RelayServer::create(RelayServerOptions options) {
  if (options.limits.max_rooms == 0) return Error{"max rooms must be at least 1"};
  sockaddr_storage listen{};
  const socklen_t listen_length = to_native(options.listen, listen);
  const int fd = ::socket(listen.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("relay socket");
  // Until the RelayServer exists nobody else owns the descriptor, so each failure after this point
  // must close it here. The error is built before the close, which could overwrite errno.
  auto fail = [fd](const std::string& what) {
    Error error = os_error(what);
    ::close(fd);
    return error;
  };
  if (options.listen.is_v6) {
    const int v6_only = 0;  // [::] also serves IPv4 clients
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  // A refused buffer size is not an error: the socket keeps the size it has.
  const int buffer_bytes = options.socket_buffer_bytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  // The receive timeout is the loop's wake interval; the send timeout bounds a full queue.
  const auto wake = std::chrono::duration_cast<std::chrono::microseconds>(kWakeInterval).count();
  // 100 ms is 100000 microseconds, which splits into 0 s and 100000 us.
  const timeval timeout{static_cast<time_t>(wake / 1'000'000),
                        static_cast<suseconds_t>(wake % 1'000'000)};
  // Unlike the buffer sizes these must succeed: without a receive timeout a quiet socket would
  // block the loop and the stop flag would go unseen.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return fail("relay socket timeouts");
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&listen), listen_length) != 0) {
    return fail("cannot listen on " + options.listen.to_string());
  }
  return std::unique_ptr<RelayServer>(new RelayServer(fd, std::move(options)));
}

RelayServer::RelayServer(int socket, RelayServerOptions options)
    : socket_(socket), options_(std::move(options)), buffers_(std::make_unique<Buffers>()) {
  // Must come before the core is made below, since calling an empty std::function throws.
  if (!options_.clock) options_.clock = system_clock_now;
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  local_ = ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &local_length) == 0
               ? from_native(local)
               : options_.listen;
  std::uint64_t seed = 0;
  if (sodium_init() < 0)
    seed = static_cast<std::uint64_t>(::getpid());
  else
    randombytes_buf(&seed, sizeof seed);
  // The core gets this object as its event receiver. The room handlers use core_ when logging, so
  // no event may arrive before this assignment is complete.
  core_ = std::make_unique<RelayCore>(options_.limits, options_.key, this, seed,
                                      options_.clock().wall_us);
  Buffers& b = *buffers_;
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    b.receive_vectors[i] = iovec{b.receive[i].data(), b.receive[i].size()};
    msghdr& header = b.receive_messages[i].msg_hdr;
    header.msg_name = &b.sources[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &b.receive_vectors[i];
    header.msg_iovlen = 1;
    // The address length and the payload vector differ per datagram and are filled in by run.
    b.send_messages[i].msg_hdr.msg_name = &b.destinations[i];
    b.send_messages[i].msg_hdr.msg_iov = &b.send_vectors[i];
    b.send_messages[i].msg_hdr.msg_iovlen = 1;
  }
}

RelayServer::~RelayServer() {
  ::close(socket_);
}

Status RelayServer::run(const std::atomic<bool>& stop) {
  Buffers& b = *buffers_;
  const Clock start = options_.clock();
  next_sweep_us_ = start.steady_us + kSweepIntervalMicros;
  next_stats_us_ = start.steady_us + micros_of(options_.stats_interval);
  while (!stop.load(std::memory_order_relaxed)) {
    // Blocks until one datagram is there (or the receive timeout), then takes what is queued.
    const int count =
        ::recvmmsg(socket_, b.receive_messages.data(), kBatchSize, MSG_WAITFORONE, nullptr);
    // One reading serves the whole batch, so up to 64 datagrams are judged at the same time.
    const Clock now = options_.clock();
    if (count < 0) {
      const int code = errno;
      // A timeout, a signal, a passing memory shortage or a refusal reported for an earlier send
      // does not end the loop. The timed work still runs, so an idle relay keeps sweeping.
      if (code != EAGAIN && code != EWOULDBLOCK && code != EINTR && code != ENOMEM &&
          code != ENOBUFS && code != ECONNREFUSED) {
        return os_error("relay receive");
      }
      periodic(now);
      continue;
    }
    std::size_t outgoing = 0;
    for (int i = 0; i < count; ++i) {
      msghdr& header = b.receive_messages[i].msg_hdr;
      std::size_t size = b.receive_messages[i].msg_len;
      // A cut datagram counts as a full buffer, 4026 bytes, one more than the largest valid one,
      // so its size alone shows the core that it is too large.
      if ((header.msg_flags & MSG_TRUNC) != 0) size = kReceiveBufferSize;
      const Decision decision =
          core_->handle(std::span<const std::uint8_t>(b.receive[i].data(), size),
                        from_native(b.sources[i]), now, b.replies[i]);
      // The kernel overwrote the length with that of the address it stored; the next receive needs
      // the full capacity again. This is done before the drop check so that dropped slots are
      // reset too.
      header.msg_namelen = sizeof(sockaddr_storage);
      header.msg_flags = 0;
      if (decision.action == Decision::Action::drop) continue;
      // Packs the batch without gaps: if the second of three datagrams is dropped, the third goes
      // out from slot 1.
      msghdr& out = b.send_messages[outgoing].msg_hdr;
      out.msg_namelen = to_native(decision.destination, b.destinations[outgoing]);
      // The payload is referenced, not copied. The cast is needed because iovec has no const form;
      // sending only reads the bytes.
      b.send_vectors[outgoing] =
          iovec{const_cast<std::uint8_t*>(decision.payload.data()), decision.payload.size()};
      ++outgoing;
    }
    send_batch(outgoing);
    periodic(now);
  }
  return {};
}

// sendmmsg reports an error only when the first message it was given fails; otherwise it returns
// how many went out. With ten messages of which the fourth is unreachable, the first call returns
// 3, the second fails and skips one, and the third sends the other six: nine delivered, one error.
void RelayServer::send_batch(std::size_t count) {
  std::size_t done = 0;
  std::uint64_t delivered = 0;
  while (done < count) {
    const int sent = ::sendmmsg(socket_, buffers_->send_messages.data() + done,
                                static_cast<unsigned>(count - done), 0);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      delivered += static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The send queue stayed full for a whole timeout: drop the rest of the batch.
      send_errors_ += count - done;
      break;
    }
    // The first message of the rest failed on its own (unreachable, refused): skip it.
    ++send_errors_;
    ++done;
  }
  // One atomic addition per batch; relaxed order is enough because no other data is published
  // through this count.
  if (delivered != 0) sent_.fetch_add(delivered, std::memory_order_relaxed);
}

void RelayServer::periodic(Clock now) {
  if (now.steady_us >= next_sweep_us_) {
    core_->sweep(now);
    // Counted from now and not from the missed deadline, so a late loop sweeps once instead of
    // catching up.
    next_sweep_us_ = now.steady_us + kSweepIntervalMicros;
    // Published with the sweep; a scrape in progress costs this second's copy, never a wait.
    if (options_.publish_snapshots) {
      std::unique_lock lock(snapshot_mutex_, std::try_to_lock);
      if (lock.owns_lock()) {
        snapshot_ = RelaySnapshot{core_->counters(), core_->open_rooms(), core_->members(), sent(),
                                  send_errors_};
      }
    }
  }
  // With an interval of 0 the deadline has already passed when run starts, so the first condition
  // is what keeps the line off.
  if (options_.stats_interval.count() > 0 && now.steady_us >= next_stats_us_) {
    log_counters();
    next_stats_us_ = now.steady_us + micros_of(options_.stats_interval);
  }
}

RelaySnapshot RelayServer::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

void RelayServer::log_counters() const {
  if (options_.log == nullptr) return;
  // One line, built in a fixed buffer: the loop does not allocate.
  char line[1024];
  int used = std::snprintf(line, sizeof line, "relay: rooms=%zu members=%zu send_errors=%llu",
                           core_->open_rooms(), core_->members(),
                           static_cast<unsigned long long>(send_errors_));
  core_->counters().for_each([&](const char* name, std::uint64_t value) {
    // snprintf returns the length the text needed, not what fitted. Once that reaches 1024 the
    // remaining counters are left out, and the line stays terminated but cut.
    if (used > 0 && static_cast<std::size_t>(used) < sizeof line) {
      used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " %s=%llu",
                            name, static_cast<unsigned long long>(value));
    }
  });
  std::fprintf(options_.log, "%s\n", line);
}

void RelayServer::room_opened(std::uint32_t room) {
  if (options_.log == nullptr) return;
  std::fprintf(options_.log, "relay: room %u opened (%zu open)\n", room, core_->open_rooms());
}

void RelayServer::room_closed(std::uint32_t room, RoomCloseReason reason) {
  if (options_.log == nullptr) return;
  // Any reason other than a request is logged as the end of the room's lifetime.
  std::fprintf(options_.log, "relay: room %u closed (%s, %zu open)\n", room,
               reason == RoomCloseReason::request ? "closed by room service" : "lifetime ended",
               core_->open_rooms());
}

}  // namespace talvora::relay
