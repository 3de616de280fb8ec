// The direct path against the relay, side by side: two sessions on loopback, each reaching the
// relay through a forwarder that delays its datagrams by --delay-ms each way (the detour to a
// distant relay). Prints, for the relay path (forced) and then the direct path, the one-way delay
// A -> B (half the measured round trip on the path in use) and the bytes the relay received and
// sent for the room, scaled to a room-minute.
//
//   direct_path_bench [--delay-ms N] [--seconds S]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/session_commands.h"
#include "platform/memory/memory_platform.h"
#include "protocol.h"
#include "runtime/async_runtime.h"
#include "session/session_workers.h"
#include "tests/audio_test_support.h"
#include "tests/relay_test_process.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRoom = 5150;

// One DJ's link to the relay: every datagram waits `delay` before it goes on; bytes are counted
// as the relay sees them (received from the DJ, sent to the DJ).
class DelayingForwarder {
 public:
  DelayingForwarder(const std::string& relay, std::chrono::milliseconds delay)
      : relay_(*SocketAddress::parse(relay)), delay_(delay) {
    const auto loopback = *SocketAddress::parse("127.0.0.1:0");
    facing_client_ = platform::UdpSocket::bind(loopback).value();
    facing_relay_ = platform::UdpSocket::bind(loopback).value();
    threads_.emplace_back([this] { pump(facing_client_, up_, true); });
    threads_.emplace_back([this] { pump(facing_relay_, down_, false); });
    threads_.emplace_back([this] { release(); });
  }
  ~DelayingForwarder() {
    done_ = true;
    for (auto& thread : threads_) thread.join();
  }
  std::string address() const { return facing_client_.local_address()->to_string(); }
  std::uint64_t relay_bytes() const { return bytes_.load(); }
  void reset_bytes() { bytes_ = 0; }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };

  void pump(platform::UdpSocket& socket, std::deque<Held>& queue, bool from_client) {
    std::vector<std::uint8_t> buffer(protocol::kMaxDatagram + 1);
    while (!done_) {
      SocketAddress from;
      auto received = socket.receive(buffer, 10ms, &from);
      if (!received || !*received) continue;
      bytes_ += **received;
      std::lock_guard lock(mutex_);
      if (from_client) client_ = from;
      queue.push_back({Clock::now() + delay_, {buffer.begin(), buffer.begin() + **received}});
    }
  }

  void release() {
    while (!done_) {
      std::this_thread::sleep_for(200us);
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      while (!up_.empty() && up_.front().due <= now) {
        (void)facing_relay_.send_to(up_.front().bytes, relay_);
        up_.pop_front();
      }
      while (!down_.empty() && down_.front().due <= now) {
        if (client_) (void)facing_client_.send_to(down_.front().bytes, *client_);
        down_.pop_front();
      }
    }
  }

  SocketAddress relay_;
  std::chrono::milliseconds delay_;
  platform::UdpSocket facing_client_;
  platform::UdpSocket facing_relay_;
  std::mutex mutex_;
  std::deque<Held> up_;
  std::deque<Held> down_;
  std::optional<SocketAddress> client_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::vector<std::thread> threads_;
};

struct Side {
  explicit Side(const std::string& output) {
    world.processes->add(100, "rekordbox.exe");
    world.audio->add_endpoint(output);
    device = output;
    world.audio->play(100, testing_support::sine(440.0, 0.25f));
  }
  platform::MemoryPlatform world = platform::make_memory_platform();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::string device;
};

struct Figures {
  double one_way_ms = 0;
  double bytes_per_room_minute = 0;
  std::string path;
  std::uint64_t plc = 0;
};

bool run_mode(bool force_relay, std::chrono::milliseconds delay, int seconds, Figures& out) {
  testing_support::RelayProcess relay;
  if (!relay.open_room(kRoom).ok()) return false;
  AsyncRuntime runtime{2};
  DelayingForwarder link_a(relay.address(), delay);
  DelayingForwarder link_b(relay.address(), delay);
  Side a("Bench A");
  Side b("Bench B");
  const DirectPathOptions direct{protocol::RoomKey{7, 7, 7}, force_relay};
  for (auto [side, link] : {std::pair{&b, &link_b}, std::pair{&a, &link_a}}) {
    SessionEnvironment environment{make_audio_session_workers(), side->world.platform(),
                                   &runtime.context()};
    if (!start_b2b(link->address(), kRoom, side->device, *side->state, environment, std::nullopt,
                   direct)) {
      return false;
    }
  }
  // Settled: pings have measured the relay path, or the direct path has been taken.
  const auto settle_until = Clock::now() + 10s;
  while (Clock::now() < settle_until) {
    const auto stats = get_stats(*a.state);
    if (stats.rtt_ms > 0 && (force_relay || stats.path == "direct")) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2500ms);  // a ping or two on the settled path
  link_a.reset_bytes();
  link_b.reset_bytes();
  const std::uint64_t plc_before = get_stats(*b.state).plc;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto stats = get_stats(*a.state);
  out.path = stats.path;
  out.one_way_ms = stats.rtt_ms / 2.0;
  out.bytes_per_room_minute =
      static_cast<double>(link_a.relay_bytes() + link_b.relay_bytes()) * 60.0 / seconds;
  out.plc = get_stats(*b.state).plc - plc_before;
  end_session(*a.state);
  end_session(*b.state);
  return true;
}

}  // namespace
}  // namespace talvora

int main(int argc, char** argv) {
  int delay_ms = 30;
  int seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--delay-ms") == 0) delay_ms = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  std::printf("relay link delay %d ms each way, %d s measured per mode\n", delay_ms, seconds);
  std::printf("%-8s %-8s %14s %22s %6s\n", "mode", "path", "A->B delay ms", "relay bytes/room-min",
              "PLC");
  for (const bool force_relay : {true, false}) {
    talvora::Figures figures;
    if (!talvora::run_mode(force_relay, std::chrono::milliseconds(delay_ms), seconds, figures)) {
      std::fprintf(stderr, "direct_path_bench: could not run the sessions\n");
      return 1;
    }
    std::printf("%-8s %-8s %14.2f %22.0f %6llu\n", force_relay ? "relay" : "auto",
                figures.path.c_str(), figures.one_way_ms, figures.bytes_per_room_minute,
                static_cast<unsigned long long>(figures.plc));
  }
  return 0;
}
