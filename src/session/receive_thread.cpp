#include "session/receive_thread.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "protocol.h"
#include "receive_decoder.h"
#include "session/direct_path.h"
#include "steady_time.h"

namespace talvora {

namespace {

// The longest wait for a datagram: the session's liveness flag is read at least this often.
constexpr std::int64_t kLongestWaitNs = 30'000'000;
// After a failed read, so that an error that repeats at once cannot hold a core.
constexpr std::chrono::milliseconds kAfterError{1};

class CounterListener : public DecodeListener {
 public:
  explicit CounterListener(SessionFigures& figures) : figures_(figures) {}
  void on_decoded(DecodeKind kind, float level_db) override {
    switch (kind) {
      case DecodeKind::normal:
        figures_.rx_frames.fetch_add(1, std::memory_order_relaxed);
        break;
      case DecodeKind::fec:
        figures_.fec.fetch_add(1, std::memory_order_relaxed);
        break;
      case DecodeKind::concealed:
        figures_.plc.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    figures_.rx_db.store(level_db);
  }

 private:
  SessionFigures& figures_;
};

// Whole milliseconds up to `until_ns` (rounded up: waking early only loops once more), at most
// the longest wait.
std::chrono::milliseconds wait_before(std::int64_t until_ns, std::int64_t now_ns) {
  const std::int64_t wait_ns = std::clamp<std::int64_t>(until_ns - now_ns, 0, kLongestWaitNs);
  return std::chrono::milliseconds((wait_ns + 999'999) / 1'000'000);
}

class SocketSender : public PathSender {
 public:
  explicit SocketSender(platform::UdpSocket& socket) : socket_(socket) {}
  void send(std::span<const std::uint8_t> bytes, const SocketAddress& to) override {
    (void)socket_.send_to(bytes, to);  // a lost datagram is sent again on the next turn
  }

 private:
  platform::UdpSocket& socket_;
};

// This side's own candidates: the socket's port on every local address of the relay's family,
// loopback first (both DJs on one machine).
DirectPathSettings direct_path_settings(const SessionCore& session,
                                        const platform::UdpSocket& socket) {
  DirectPathSettings settings;
  settings.room = session.room;
  settings.relay = session.relay;
  settings.key = session.direct.room_key;
  settings.force_relay = session.direct.force_relay;
  settings.nonce_seed = protocol::random_u64();
  const auto local = socket.local_address();
  if (!local) return settings;
  SocketAddress loopback = local->is_v6 ? SocketAddress{} : SocketAddress::ipv4(127, 0, 0, 1, 0);
  if (local->is_v6) {
    loopback.is_v6 = true;
    loopback.address[15] = 1;
  }
  loopback.port = local->port;
  settings.local[settings.local_count++] = loopback;
  for (SocketAddress address : platform::local_interface_addresses(local->is_v6)) {
    if (settings.local_count == settings.local.size()) break;
    address.port = local->port;
    if (!address.is_loopback()) settings.local[settings.local_count++] = address;
  }
  return settings;
}

void hand_on(ControlQueue& control, const protocol::Delivered& delivered) {
  ControlDatagram datagram;
  datagram.type = delivered.type;
  datagram.ping_send_time_us = delivered.ping_send_time_us;
  datagram.pong = delivered.pong;
  datagram.arrived_us = protocol::wall_clock_micros();
  (void)control.push(datagram);
}

Status run_receive_thread(ReceiveThreadStart& start) {
  SessionCore& session = start.lease.core();
  const auto& platform = session.platform;
  platform.realtime->register_pro_audio_thread();

  DiagnosticQueue& diagnostics = *session.render_diagnostics;
  CounterListener listener(session.figures);
  auto created =
      ReceiveDecoder::create(std::move(start.ring), start.audio_ready, listener, &diagnostics);
  if (!created) return created.error();
  ReceiveDecoder& decoder = **created;
  ControlQueue& control = *start.control;
  auto received = std::make_unique<std::array<std::uint8_t, protocol::kMaxDelivered>>();
  SocketSender sender(start.socket);
  auto direct = std::make_unique<DirectPath>(direct_path_settings(session, start.socket), sender,
                                             session.route, session.path);

  std::int64_t next_check = ReceiveDecoder::kNothingAwaited;
  std::int64_t next_path_turn = steady_now_ns();
  SocketAddress from;
  while (session.alive()) {
    const std::int64_t until = std::min(next_check, next_path_turn);
    auto got = start.socket.receive(*received, wait_before(until, steady_now_ns()), &from);
    const std::int64_t now_ns = steady_now_ns();
    if (!got) {
      std::this_thread::sleep_for(kAfterError);
    } else if (*got) {
      const auto delivered =
          protocol::classify_delivered(std::span<const std::uint8_t>(received->data(), **got));
      if (!(from == session.relay)) {
        // Straight from the partner: only audio from the checked address is played.
        if (direct->on_direct(delivered, from, now_ns)) {
          decoder.on_audio(delivered.audio.seq, delivered.opus, now_ns);
        }
      } else {
        switch (delivered.type) {
          case protocol::Delivered::Type::audio:
            decoder.on_audio(delivered.audio.seq, delivered.opus, now_ns);
            break;
          case protocol::Delivered::Type::ping:
          case protocol::Delivered::Type::pong:
            hand_on(control, delivered);
            break;
          default:
            break;
        }
        direct->on_relay(delivered, now_ns);
      }
    }
    // A datagram may have made something due at once (a new address, new candidates).
    if (now_ns >= next_path_turn || (got && *got)) next_path_turn = direct->tick(now_ns);
    next_check = decoder.conceal_overdue(now_ns);
  }
  return {};
}

}  // namespace

bool start_receive_thread(ReceiveThreadStart start) {
  try {
    std::thread([start = std::move(start)]() mutable {
      if (auto result = run_receive_thread(start); !result) {
        start.lease.core().report_failure(SessionWorker::receive, result.error());
      }
      start.socket.close();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace talvora
