#include "session/receive_task.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "protocol.h"
#include "receive_decoder.h"
#include "sample_ring.h"

namespace talvora {

namespace {

using asio::ip::udp;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kReceiveLimit{30};
constexpr std::chrono::seconds kKeepAliveInterval{5};

Error socket_error(const std::error_code& code) {
  return Error::os(code.message(), code.value());
}

udp::endpoint to_endpoint(const platform::SocketAddress& address) {
  if (address.is_v6) return udp::endpoint(asio::ip::address_v6(address.address), address.port);
  return udp::endpoint(asio::ip::address_v4({address.address[0], address.address[1],
                                             address.address[2], address.address[3]}),
                       address.port);
}

// The socket and the two timers of one session's receive side, shared by the receive task, the
// keep-alive task and the time-limit handler; the socket closes when the last of them lets go.
struct ReceiveSide {
  explicit ReceiveSide(const asio::any_io_executor& strand)
      : socket(strand), receive_limit(strand), keep_alive_timer(strand) {}
  udp::socket socket;
  asio::steady_timer receive_limit;
  asio::steady_timer keep_alive_timer;
  // The running receive's time limit. The timer is not re-armed per datagram: it wakes at the
  // limit it was set to and either cancels the receive or follows the limit, which has moved on.
  std::chrono::steady_clock::time_point receive_deadline{};
  bool receiving = false;
  bool limit_armed = false;
};

void arm_receive_limit(const std::shared_ptr<ReceiveSide>& side) {
  side->limit_armed = true;
  side->receive_limit.expires_at(side->receive_deadline);
  side->receive_limit.async_wait([side](const std::error_code& code) {
    if (code || !side->receiving) {
      side->limit_armed = false;
    } else if (std::chrono::steady_clock::now() >= side->receive_deadline) {
      side->limit_armed = false;
      side->socket.cancel();
    } else {
      arm_receive_limit(side);
    }
  });
}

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

asio::awaitable<void> keep_alive(std::shared_ptr<ReceiveSide> side,
                                 std::array<std::uint8_t, protocol::kJoinSize> join,
                                 SessionCore::WorkerLease lease) {
  const SessionCore& session = lease.core();
  // An interval whose first tick is now and sends nothing.
  auto next_tick = std::chrono::steady_clock::now() + kKeepAliveInterval;
  while (session.alive()) {
    side->keep_alive_timer.expires_at(next_tick);
    auto [waited] = co_await side->keep_alive_timer.async_wait(kAwait);
    if (!session.alive()) break;
    if (waited) continue;  // woken early; wait for the same tick again
    next_tick += kKeepAliveInterval;
    (void)co_await side->socket.async_send(asio::buffer(join), kAwait);
  }
}

asio::awaitable<Status> receive_body(ReceiveStart& start) {
  SessionCore& session = start.lease.core();
  // The task runs on a strand; every object here completes on it too.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto side = std::make_shared<ReceiveSide>(strand);

  std::error_code code;
  // The runtime's socket owns the handle only once it has taken it; until then ours closes it.
  side->socket.assign(session.relay.is_v6 ? udp::v6() : udp::v4(),
                      static_cast<udp::socket::native_handle_type>(start.socket.native_handle()),
                      code);
  if (code) co_return socket_error(code);
  (void)start.socket.release();
  side->socket.connect(to_endpoint(session.relay), code);
  if (code) co_return socket_error(code);

  const auto join = protocol::build_join(session.room);
  asio::co_spawn(strand, keep_alive(side, join, start.lease.another()), asio::detached);

  // The render thread's lines while it plays; printed here, where a write may block.
  DiagnosticQueue& render_diagnostics = *session.render_diagnostics;
  CounterListener listener(session.figures);
  auto created = ReceiveDecoder::create(std::move(start.ring), start.audio_ready, listener);
  if (!created) co_return created.error();
  ReceiveDecoder& decoder = **created;
  auto received = std::make_unique<std::array<std::uint8_t, protocol::kMaxDelivered>>();

  while (session.alive()) {
    side->receive_deadline = std::chrono::steady_clock::now() + kReceiveLimit;
    side->receiving = true;
    if (!side->limit_armed) arm_receive_limit(side);
    auto [receive_error, size] =
        co_await side->socket.async_receive(asio::buffer(*received), kAwait);
    side->receiving = false;
    render_diagnostics.drain();
    if (receive_error) continue;  // time limit reached or a transient error

    const std::span<const std::uint8_t> bytes(received->data(), size);
    const auto delivered = protocol::classify_delivered(bytes);
    switch (delivered.type) {
      case protocol::Delivered::Type::pong: {
        const auto& pong = delivered.pong;
        if (auto latency = latency_from_pong(pong.echoed_time_us, pong.receive_time_us,
                                             pong.send_time_us, protocol::wall_clock_micros())) {
          session.figures.latency_ms.set(*latency);
        }
        break;
      }
      case protocol::Delivered::Type::ping: {
        const std::uint64_t received_at = protocol::wall_clock_micros();
        const std::uint64_t sent_at = protocol::wall_clock_micros();
        const auto pong =
            protocol::build_pong(session.room, delivered.ping_send_time_us, received_at, sent_at);
        (void)co_await side->socket.async_send(asio::buffer(pong), kAwait);
        break;
      }
      case protocol::Delivered::Type::audio:
        decoder.on_audio(delivered.audio.seq, delivered.opus);
        break;
      case protocol::Delivered::Type::dropped:
        break;
    }
  }

  render_diagnostics.drain();  // a device loss is raised just before the flag that ended us
  // The keep-alive task would otherwise hold the socket until its next tick.
  side->receive_limit.cancel();
  side->keep_alive_timer.cancel();
  co_return Status{};
}

// `start` lives in the task's frame: its lease ends when the task does, or when the runtime
// destroys a task that never ran.
asio::awaitable<void> receive_task(ReceiveStart start) {
  const Status result = co_await receive_body(start);
  if (!result) start.lease.core().report_failure(SessionWorker::receive, result.error());
}

}  // namespace

bool start_receive_task(ReceiveStart start, asio::io_context& runtime) {
  try {
    asio::co_spawn(asio::make_strand(runtime), receive_task(std::move(start)), asio::detached);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace talvora
