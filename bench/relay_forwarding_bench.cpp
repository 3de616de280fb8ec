// Relay forwarding rate on loopback: 1000 rooms, 2000 clients, all sending audio datagrams as
// fast as one generator thread can, first through a bare recvmmsg->sendmmsg forwarder (the
// machine's limit for this traffic), then through the relay, alternating for a few rounds.
// Clients never read: forwarded datagrams are dropped at their full receive buffers, so the
// forwarders pay for every send but the generator is not slowed by receiving.
//
//   relay_forwarding_bench [--rooms N] [--seconds S] [--rounds R] [--opus-bytes B]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "native_socket_address.h"
#include "protocol.h"
#include "relay_control.h"
#include "relay_server.h"

namespace {

using namespace std::chrono_literals;
using talvora::SocketAddress;

// A socket address in the form the socket calls take.
struct NativeAddress {
  // Big enough for an address of either IP family, so the same type serves whatever `to_native`
  // writes into it.
  sockaddr_storage storage{};
  // Must stay declared after `storage`: members are initialised in declaration order, and the
  // initialiser of `length` is what fills `storage`. The other way round, the zeroing would wipe
  // the address just written.
  socklen_t length = 0;

  explicit NativeAddress(const SocketAddress& address)
      : length(talvora::to_native(address, storage)) {}
  // The pointer leads into this object, so the NativeAddress has to outlive every message header
  // that holds it.
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// What one run measures; the command line may override each field, and main then limits `seconds`
// and `opus_bytes`.
struct Settings {
  std::uint32_t rooms = 1000;
  double seconds = 3.0;
  int rounds = 3;
  std::size_t opus_bytes = 160;  // a typical 10 ms Opus frame
};

constexpr unsigned kGeneratorBurst = 16;  // datagrams per sendmmsg per client socket

// Port 0 lets the kernel pick a free port at bind, so the real address has to be read back from
// the bound socket.
SocketAddress loopback_any_port() {
  return SocketAddress::parse("127.0.0.1:0").value();
}

// Each client gets a socket and port of its own, because the forwarders answer or recognise a
// client by the address its datagrams come from. Failure ends the program, so callers get a usable
// descriptor.
int make_client_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const NativeAddress local(loopback_any_port());
  if (fd < 0 || ::bind(fd, local.get(), local.length) != 0) {
    std::perror("client socket");
    std::exit(1);
  }
  const int small = 4096;  // forwarded datagrams are dropped here, unread
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return fd;
}

// The limit: receive a batch, send each datagram less the 9-byte header back to its sender.
class BareForwarder {
 public:
  // Leaves the socket bound and `address_` known, so the generator can be aimed at it before or
  // after `run` has started.
  BareForwarder() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const NativeAddress local(loopback_any_port());
    // 4 MiB asked for in each direction; the kernel may grant less, down to its configured
    // maximum.
    const int buffer = 4 << 20;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // Wakes a blocked receive after 100 ms, so that `run` gets to look at `stop` even when no
    // traffic comes in.
    const timeval wake{0, 100'000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    if (::bind(socket_, local.get(), local.length) != 0) std::exit(1);
    // Reads back the port the kernel chose for port 0.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
    address_ = talvora::from_native(bound);
  }
  ~BareForwarder() { ::close(socket_); }

  // Forwards until `stop` is set. Headers and buffers are wired up once; the loop then rewrites
  // only lengths and the outgoing start pointers, so it does little beyond the two system calls.
  void run(const std::atomic<bool>& stop) {
    constexpr std::size_t kBatch = talvora::relay::kBatchSize;
    constexpr std::size_t kSize = talvora::relay::kLargestDatagram + 1;
    // One block cut into `kBatch` slots, slot i starting at i * kSize. None of these vectors may
    // grow after the wiring below, as the headers keep raw pointers into them.
    std::vector<std::uint8_t> buffers(kBatch * kSize);
    std::vector<sockaddr_storage> names(kBatch);
    std::vector<iovec> in_vectors(kBatch), out_vectors(kBatch);
    std::vector<mmsghdr> in(kBatch), out(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      in_vectors[i] = {buffers.data() + i * kSize, kSize};
      in[i].msg_hdr.msg_iov = &in_vectors[i];
      in[i].msg_hdr.msg_iovlen = 1;
      // The incoming and outgoing header i share `names[i]`: the sender address the kernel writes
      // on receive is the destination of the send, with no copy between.
      in[i].msg_hdr.msg_name = &names[i];
      out[i].msg_hdr.msg_iov = &out_vectors[i];
      out[i].msg_hdr.msg_iovlen = 1;
      out[i].msg_hdr.msg_name = &names[i];
    }
    while (!stop.load(std::memory_order_relaxed)) {
      // The kernel overwrites this field with the length of the address it stored, so the full
      // capacity has to be restored before each receive.
      for (std::size_t i = 0; i < kBatch; ++i) in[i].msg_hdr.msg_namelen = sizeof names[i];
      // Blocks for the first datagram only, then takes whatever else is already waiting, up to a
      // full batch.
      const int count = ::recvmmsg(socket_, in.data(), kBatch, MSG_WAITFORONE, nullptr);
      // A timeout ends up here too, and `continue` leads back to the check of `stop`.
      if (count <= 0) continue;
      for (int i = 0; i < count; ++i) {
        const std::size_t size = in[i].msg_len;
        // Drops the header by starting 9 bytes in, without moving data: with the default settings
        // 185 bytes come in and 176 go out. A datagram of 9 bytes or fewer goes out empty rather
        // than letting the unsigned size wrap.
        out_vectors[i] = {buffers.data() + i * kSize + 9, size > 9 ? size - 9 : 0};
        out[i].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
      }
      // sendmmsg may take only part of a batch. If it takes 6 of 10, the next call starts at
      // header 6 with 4 left; on an error the rest of the batch is given up and not counted.
      int done = 0;
      while (done < count) {
        const int sent = ::sendmmsg(socket_, out.data() + done, count - done, 0);
        if (sent <= 0) break;
        done += sent;
      }
      // Relaxed is enough: the counter is read for its value alone and publishes no other data.
      sent_.fetch_add(static_cast<std::uint64_t>(done), std::memory_order_relaxed);
    }
  }

  const SocketAddress& address() const { return address_; }
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  int socket_ = -1;
  SocketAddress address_;
  std::atomic<std::uint64_t> sent_{0};
};

// Every client sends bursts of the same audio datagram for its room to `target`, round robin.
class LoadGenerator {
 public:
  // Builds each client's datagram up front, so the sending loop spends no time on it. `clients` is
  // kept by reference and must outlive the generator.
  LoadGenerator(const Settings& settings, const std::vector<int>& clients)
      : clients_(clients), settings_(settings) {
    const std::size_t size = talvora::protocol::kRelayHeaderSize +
                             talvora::protocol::kAudioHeaderSize + settings.opus_bytes;
    datagrams_.resize(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto& datagram = datagrams_[i];
      // The fill byte remains as the payload; the two headers are written over the front.
      datagram.assign(size, 0x5A);
      talvora::protocol::write_audio_relay_header(datagram.data(), room_of(i));
      talvora::protocol::write_audio_header(datagram.data() + 9, 0, 0,
                                            static_cast<std::uint16_t>(settings.opus_bytes));
    }
  }

  // Clients 2k and 2k+1 share a room: 4 and 5 both give 0x40000000 + 2 * 7919. run_relay opens and
  // joins rooms through this same function, so the ids must keep matching what the datagrams
  // carry.
  static std::uint32_t room_of(std::size_t client) {
    return 0x40000000u + static_cast<std::uint32_t>(client / 2) * 7919u;
  }

  // Goes round the clients until `stop` is set, which it checks once per full round, not per
  // burst.
  void run(const SocketAddress& target_address, const std::atomic<bool>& stop) {
    const NativeAddress target(target_address);
    std::vector<iovec> vectors(clients_.size());
    std::vector<mmsghdr> messages(kGeneratorBurst);
    while (!stop.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        vectors[i] = {datagrams_[i].data(), datagrams_[i].size()};
        // All headers of the burst point at the one iovec, so a single call sends the same bytes
        // kGeneratorBurst times.
        for (auto& message : messages) {
          message.msg_hdr = msghdr{};
          // The cast is only there because `msg_name` is not const; sending does not write through
          // it.
          message.msg_hdr.msg_name = const_cast<sockaddr*>(target.get());
          message.msg_hdr.msg_namelen = target.length;
          message.msg_hdr.msg_iov = &vectors[i];
          message.msg_hdr.msg_iovlen = 1;
        }
        // Only what the kernel took counts as offered; the remainder of a short burst is not sent
        // again.
        const int sent = ::sendmmsg(clients_[i], messages.data(), kGeneratorBurst, 0);
        if (sent > 0)
          offered_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
      }
    }
  }

  std::uint64_t offered() const { return offered_.load(std::memory_order_relaxed); }

 private:
  const std::vector<int>& clients_;
  Settings settings_;
  std::vector<std::vector<std::uint8_t>> datagrams_;
  std::atomic<std::uint64_t> offered_{0};
};

struct Rate {
  double forwarded_per_second = 0;
  double offered_per_second = 0;
  // Forwarded per second of the forwarding thread's own CPU time: its cost per datagram, which
  // other load on the machine disturbs far less than the wall-clock rate.
  double forwarded_per_cpu_second = 0;
};

// Readings make sense only as differences between two calls on the same clock.
double thread_cpu_seconds(clockid_t clock) {
  timespec time{};
  ::clock_gettime(clock, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// Lets another thread read this thread's CPU time. The thread must not have been joined yet, and
// the clock is of use only while it runs, so both callers join after `measure` has returned.
clockid_t cpu_clock_of(std::thread& thread) {
  clockid_t clock{};
  ::pthread_getcpuclockid(thread.native_handle(), &clock);
  return clock;
}

// Runs the generator against `target` and samples `sent` over the measuring window.
template <typename Sent>
Rate measure(const Settings& settings, const std::vector<int>& clients, const SocketAddress& target,
             clockid_t forwarder_cpu, Sent sent) {
  // The forwarder must already be running. This function starts and ends the load alone; stopping
  // the forwarder is left to the caller.
  LoadGenerator generator(settings, clients);
  std::atomic<bool> stop{false};
  std::thread load([&] { generator.run(target, stop); });
  std::this_thread::sleep_for(300ms);  // warm-up
  const auto start = std::chrono::steady_clock::now();
  // The counters already hold the warm-up's traffic, so the rates come from differences. Both ends
  // of the window are read in the same order, which keeps the spans alike.
  const std::uint64_t sent_before = sent();
  const std::uint64_t offered_before = generator.offered();
  const double cpu_before = thread_cpu_seconds(forwarder_cpu);
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
  const std::uint64_t sent_after = sent();
  const std::uint64_t offered_after = generator.offered();
  const double cpu = thread_cpu_seconds(forwarder_cpu) - cpu_before;
  // The measured time is used rather than `settings.seconds`, since a sleep may run over.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // `load` uses `generator` and `stop` by reference, so it has to be joined before they go out of
  // scope.
  stop.store(true);
  load.join();
  const auto forwarded = static_cast<double>(sent_after - sent_before);
  // For example, 1,500,000 datagrams in 3.0 s that cost 2.5 s of CPU time give 500,000 per second
  // and 600,000 per CPU-second.
  return Rate{forwarded / elapsed, static_cast<double>(offered_after - offered_before) / elapsed,
              cpu > 0 ? forwarded / cpu : 0.0};
}

// A new forwarder for each round, with its own port and a counter from zero. Its thread is joined
// before the socket is closed by the destructor.
Rate run_bare(const Settings& settings, const std::vector<int>& clients) {
  BareForwarder forwarder;
  std::atomic<bool> stop{false};
  std::thread thread([&] { forwarder.run(stop); });
  const Rate rate = measure(settings, clients, forwarder.address(), cpu_clock_of(thread),
                            [&] { return forwarder.sent(); });
  stop.store(true);
  thread.join();
  return rate;
}

// One round through a fresh relay. The order matters: the server thread runs first, then the rooms
// are opened over the control connection, then the clients join, and only then does the audio
// start.
Rate run_relay(const Settings& settings, const std::vector<int>& clients) {
  talvora::relay::RelayServerOptions options;
  options.listen = loopback_any_port();
  options.stats_interval = 0s;
  options.log = nullptr;
  options.limits.max_rooms = std::max<std::size_t>(settings.rooms, 1);
  auto server = talvora::relay::RelayServer::create(std::move(options)).value();
  std::atomic<bool> stop{false};
  std::thread thread([&] { (void)server->run(stop); });
  auto control = talvora::relay::ControlClient::connect(server->local_address(), {}).value();
  for (std::uint32_t room = 0; room < settings.rooms; ++room) {
    // Room index to the id its two clients use: index 3 belongs to clients 6 and 7, so it asks for
    // `room_of(6)`.
    if (!control->open_room(LoadGenerator::room_of(2 * room))) {
      std::fprintf(stderr, "cannot open room %u\n", room);
      std::exit(1);
    }
  }
  // Each join leaves from the socket that later sends the audio, so both carry the same source
  // address. No reply is waited for; the `joins` figure printed after the round shows how many
  // were counted.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto join = talvora::protocol::build_join(LoadGenerator::room_of(i));
    const NativeAddress relay(server->local_address());
    ::sendto(clients[i], join.data(), join.size(), 0, relay.get(), relay.length);
  }
  // Members last 15 s from their join: a round stays well inside that.
  const Rate rate = measure(settings, clients, server->local_address(), cpu_clock_of(thread),
                            [&] { return server->sent(); });
  stop.store(true);
  thread.join();
  // Read after the join, when the server thread can no longer be changing them.
  const auto& counters = server->core().counters();
  std::fprintf(stderr, "  relay round: joins=%llu forwarded=%llu not_member=%llu no_partner=%llu\n",
               static_cast<unsigned long long>(counters.joins),
               static_cast<unsigned long long>(counters.forwarded),
               static_cast<unsigned long long>(counters.not_member),
               static_cast<unsigned long long>(counters.no_partner));
  return rate;
}

// Takes a copy, so sorting leaves the caller's round order alone. With an even count it gives the
// upper of the middle two: 1, 2, 3, 4 gives 3. `values` must not be empty, which main ensures by
// running at least one round.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  // Options come as name and value pairs; the condition makes sure a value exists before it is
  // read.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--rooms")
      settings.rooms = static_cast<std::uint32_t>(std::atoi(value));
    else if (name == "--seconds")
      settings.seconds = std::atof(value);
    else if (name == "--rounds")
      settings.rounds = std::max(1, std::atoi(value));
    else if (name == "--opus-bytes")
      settings.opus_bytes = static_cast<std::size_t>(std::atoi(value));
    else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  // With the 300 ms warm-up a round then measures for at most about 10.3 s, inside the 15 s a
  // relay member lasts after its join.
  settings.seconds = std::min(settings.seconds, 10.0);
  // Keeps the length within the 16 bits it is cast to for the audio header. 0 becomes 1, and a
  // negative number, huge after the cast to unsigned, becomes 4000.
  settings.opus_bytes = std::clamp<std::size_t>(settings.opus_bytes, 1, 4000);

  // Every client holds a descriptor: the default 2000 exceed the common soft limit of 1024.
  // Raising the soft limit as far as the hard one needs no privileges.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Two clients per room, in the order `room_of` expects. The same sockets serve both forwarders
  // in every round.
  std::vector<int> clients(2 * static_cast<std::size_t>(settings.rooms));
  for (int& client : clients) client = make_client_socket();

  std::printf(
      "relay forwarding on loopback: %u rooms, %zu clients, %zu-byte datagrams, "
      "%d rounds of %.1f s\n",
      settings.rooms, clients.size(), 25 + settings.opus_bytes, settings.rounds, settings.seconds);
  std::vector<double> bare, relay, bare_cpu, relay_cpu;
  // Alternating the two within a round lets a slow change in the machine's load touch both alike.
  for (int round = 0; round < settings.rounds; ++round) {
    const Rate bare_rate = run_bare(settings, clients);
    const Rate relay_rate = run_relay(settings, clients);
    std::printf(
        "round %d: bare %.0f/s (offered %.0f/s, %.0f per CPU-s), relay %.0f/s (offered %.0f/s, "
        "%.0f per CPU-s)\n",
        round + 1, bare_rate.forwarded_per_second, bare_rate.offered_per_second,
        bare_rate.forwarded_per_cpu_second, relay_rate.forwarded_per_second,
        relay_rate.offered_per_second, relay_rate.forwarded_per_cpu_second);
    bare.push_back(bare_rate.forwarded_per_second);
    relay.push_back(relay_rate.forwarded_per_second);
    bare_cpu.push_back(bare_rate.forwarded_per_cpu_second);
    relay_cpu.push_back(relay_rate.forwarded_per_cpu_second);
  }
  // With the default three rounds, one disturbed round cannot set the result.
  const double bare_median = median(bare);
  const double relay_median = median(relay);
  std::printf("bare recvmmsg->sendmmsg forwarder: %.0f datagrams/s (median)\n", bare_median);
  std::printf("talvora relay:                     %.0f datagrams/s (median), %.1f %% of bare\n",
              relay_median, bare_median > 0 ? 100.0 * relay_median / bare_median : 0.0);
  // Taken separately from the wall-clock medians, so the two may stem from different rounds.
  const double bare_cpu_median = median(bare_cpu);
  const double relay_cpu_median = median(relay_cpu);
  std::printf("per CPU-second of the forwarding thread: bare %.0f, relay %.0f (%.1f %%)\n",
              bare_cpu_median, relay_cpu_median,
              bare_cpu_median > 0 ? 100.0 * relay_cpu_median / bare_cpu_median : 0.0);
  std::printf(
      "(a forwarder keeps up when it forwards about what is offered; the wall-clock "
      "figure is then the generator's limit)\n");
  for (int client : clients) ::close(client);
  return 0;
}
