#include "session/receive_thread.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include "protocol.h"
#include "receive_decoder.h"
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

  std::int64_t next_check = ReceiveDecoder::kNothingAwaited;
  while (session.alive()) {
    auto got = start.socket.receive(*received, wait_before(next_check, steady_now_ns()));
    const std::int64_t now_ns = steady_now_ns();
    if (!got) {
      std::this_thread::sleep_for(kAfterError);
    } else if (*got) {
      const auto delivered =
          protocol::classify_delivered(std::span<const std::uint8_t>(received->data(), **got));
      switch (delivered.type) {
        case protocol::Delivered::Type::audio:
          decoder.on_audio(delivered.audio.seq, delivered.opus, now_ns);
          break;
        case protocol::Delivered::Type::ping:
        case protocol::Delivered::Type::pong:
          hand_on(control, delivered);
          break;
        case protocol::Delivered::Type::dropped:
          break;
      }
    }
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
