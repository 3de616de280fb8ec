// A UDP proxy on 127.0.0.1 that stands for a bad network between clients and one server: it
// drops, delays with jitter, reorders and duplicates datagrams in both directions, from a seeded
// generator (or, for datagrams a caller can name, from the name alone). Each client (source
// address) gets its own socket towards the server, so the server tells the clients apart as it
// would on a real network. What was delivered to each client is kept, so a test can hold the
// client's counters against it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <thread>
#include <vector>

namespace talvora::test_support {

struct Impairment {
  double loss = 0.05;
  std::chrono::microseconds delay{20'000};
  std::chrono::microseconds jitter{20'000};  // delay varies by up to this much either way
  double reorder = 0.02;                     // held back past the next datagrams
  std::chrono::microseconds reorder_extra{25'000};
  double duplicate = 0.02;
  std::uint64_t seed = 1;
  // What names a datagram apart from when it came (an audio datagram's sequence number), given
  // its direction. A named datagram's fate (loss, delay, reordering, duplicate) is drawn from the
  // seed, its direction, its client's place in the order clients first spoke and its name alone,
  // so two builds run side by side meet the same network packet for packet; the rest draw from
  // the seeded sequence, whose order depends on timing.
  std::function<std::optional<std::uint64_t>(bool to_server, std::span<const std::uint8_t>)> name;
};

// Kept once per direction. A datagram sent twice counts once in received and twice in delivered,
// so with an empty queue and no freeze, delivered is received - dropped + duplicated: 100 - 5 + 2
// = 97.
struct ImpairmentCounts {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t delivered = 0;
};

class LossyUdpProxy {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;

  LossyUdpProxy(std::uint16_t server_port, Impairment impairment)
      : impairment_(impairment), random_(impairment.seed) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The system picks the port, so it has to be read back from the bound socket. All this is done
    // before the thread starts, because run() uses these members without the lock.
    listen_ = open_socket();
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~LossyUdpProxy() {
    // run() looks at this flag once per round and a round polls for at most about 5 ms, so the
    // join is short. Datagrams still queued are discarded.
    stopping_ = true;
    thread_.join();
    for (auto& [port, client] : clients_) ::close(client.upstream);
    ::close(listen_);
  }
  LossyUdpProxy(const LossyUdpProxy&) = delete;
  LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // From now on nothing more is delivered either way; what was delivered stays as it is.
  void freeze() { frozen_ = true; }

  // Datagrams delivered to the client on `client_port`, in delivery order.
  std::vector<Bytes> delivered_to(std::uint16_t client_port) const {
    std::lock_guard lock(mutex_);
    auto found = delivered_.find(client_port);
    return found == delivered_.end() ? std::vector<Bytes>{} : found->second;
  }
  // In ascending order; a client is listed from its first datagram on, even if that one was
  // dropped.
  std::vector<std::uint16_t> client_ports() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint16_t> ports;
    for (const auto& [port, client] : clients_) ports.push_back(port);
    return ports;
  }
  ImpairmentCounts towards_server() const {
    std::lock_guard lock(mutex_);
    return counts_[0];
  }
  ImpairmentCounts towards_clients() const {
    std::lock_guard lock(mutex_);
    return counts_[1];
  }

 private:
  struct Client {
    sockaddr_in address{};
    int upstream = -1;
    std::size_t ordinal = 0;          // the order in which clients first spoke
    Clock::time_point last_due[2]{};  // per direction: in-order datagrams never overtake
  };
  struct Pending {
    Clock::time_point due;
    std::uint64_t order = 0;
    std::uint16_t client = 0;
    bool to_server = false;
    Bytes bytes;
    // Under std::greater this puts the earliest due time on top, and among equal times the
    // datagram queued first. Without the tie-break, datagrams raised to the same last_due could
    // swap places.
    bool operator>(const Pending& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  // The port stays zero in the address, which makes bind() choose a free one.
  static int open_socket() {
    const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(handle, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return handle;
  }

  // The generator a datagram's fate is drawn from: its own for a named datagram, else the shared
  // sequence.
  std::mt19937_64& fate_of(const Client& client, bool to_server, const Bytes& bytes) {
    if (!impairment_.name) return random_;
    const auto name = impairment_.name(to_server, bytes);
    if (!name) return random_;
    std::seed_seq mixed{impairment_.seed, static_cast<std::uint64_t>(to_server),
                        static_cast<std::uint64_t>(client.ordinal), *name};
    named_.seed(mixed);
    return named_;
  }

  void admit(std::uint16_t client_port, bool to_server, Bytes bytes) {
    std::lock_guard lock(mutex_);
    ImpairmentCounts& counts = counts_[to_server ? 0 : 1];
    ++counts.received;
    Client& client = clients_[client_port];
    std::mt19937_64& fate = fate_of(client, to_server, bytes);
    const auto chance = [&fate] { return std::uniform_real_distribution<double>(0.0, 1.0)(fate); };
    if (chance() < impairment_.loss) {
      ++counts.dropped;
      return;
    }
    const auto jitter = impairment_.jitter.count();
    const auto delay =
        impairment_.delay + std::chrono::microseconds(
                                std::uniform_int_distribution<std::int64_t>(-jitter, jitter)(fate));
    auto& last_due = client.last_due[to_server ? 0 : 1];
    auto due = std::max(Clock::now() + std::max(delay, std::chrono::microseconds(0)), last_due);
    if (chance() < impairment_.reorder) {
      ++counts.reordered;
      due += impairment_.reorder_extra;  // later ones pass it; the order kept for them is unchanged
    } else {
      last_due = due;
    }
    const bool twice = chance() < impairment_.duplicate;
    if (twice) {
      ++counts.duplicated;
      queue_.push(Pending{due, next_order_++, client_port, to_server, bytes});
    }
    queue_.push(Pending{due, next_order_++, client_port, to_server, std::move(bytes)});
  }

  void deliver_due() {
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.top().due <= now) {
      Pending item = queue_.top();
      queue_.pop();
      // Frozen datagrams leave the queue without being sent, recorded or counted.
      if (frozen_) continue;
      const Client& client = clients_[item.client];
      if (item.to_server) {
        ::sendto(client.upstream, item.bytes.data(), item.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      } else {
        ::sendto(listen_, item.bytes.data(), item.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&client.address), sizeof client.address);
        // Recorded under the same lock as the counter below, so a reader never sees one
        // direction's total change halfway through this pass.
        delivered_[item.client].push_back(std::move(item.bytes));
      }
      ++counts_[item.to_server ? 0 : 1].delivered;
    }
  }

  // How long poll() may sleep: until the next datagram is due, but 5 ms at most so that stopping
  // is noticed. Less than a whole millisecond left rounds down to 0, and the loop then polls
  // without sleeping.
  int wait_milliseconds() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return 5;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(queue_.top().due - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 5));
  }

  void run() {
    Bytes buffer(65536);
    while (!stopping_) {
      std::vector<pollfd> waiting{{listen_, POLLIN, 0}};
      std::vector<std::uint16_t> owners{0};
      {
        std::lock_guard lock(mutex_);
        for (const auto& [port, client] : clients_) {
          waiting.push_back({client.upstream, POLLIN, 0});
          owners.push_back(port);
        }
      }
      ::poll(waiting.data(), waiting.size(), wait_milliseconds());
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (!(waiting[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t size = ::recvfrom(waiting[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &length);
        if (size < 0) continue;
        Bytes bytes(buffer.begin(), buffer.begin() + size);
        if (i == 0) {
          const std::uint16_t client_port = ntohs(from.sin_port);
          {
            std::lock_guard lock(mutex_);
            Client& client = clients_[client_port];
            if (client.upstream < 0) {
              client.address = from;
              client.upstream = open_socket();
              client.ordinal = clients_.size() - 1;
            }
          }
          admit(client_port, true, std::move(bytes));
        } else {
          admit(owners[i], false, std::move(bytes));
        }
      }
      deliver_due();
    }
  }

  Impairment impairment_;
  std::mt19937_64 random_;
  std::mt19937_64 named_;  // reseeded for each named datagram
  sockaddr_in server_{};
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> frozen_{false};
  mutable std::mutex mutex_;
  std::map<std::uint16_t, Client> clients_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  std::uint64_t next_order_ = 0;
  std::map<std::uint16_t, std::vector<Bytes>> delivered_;
  // Index 0 is towards the server, 1 towards the clients, as in Client::last_due.
  ImpairmentCounts counts_[2];
  std::thread thread_;
};

}  // namespace talvora::test_support
