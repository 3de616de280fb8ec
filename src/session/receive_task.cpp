#include "session/receive_task.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>

#include "protocol.h"
#include "receive_decoder.h"
#include "sample_ring.h"
#include "session/control_queue.h"
#include "session/receive_thread.h"

namespace talvora {

namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// How often the task takes the receive thread's pings and pongs and prints the audio threads'
// lines; a ping's answer carries the time it arrived, so waiting here costs no measurement.
constexpr std::chrono::milliseconds kTurnInterval{20};
constexpr std::chrono::seconds kKeepAliveInterval{5};

// The socket and the two timers of one session's receive side, shared by the receive task and the
// keep-alive task; the socket closes when the last of them lets go. The socket stays out of the
// runtime's reactor: the task only sends, and a registered socket would wake a worker for every
// datagram the receive thread reads.
struct ReceiveSide {
  ReceiveSide(const asio::any_io_executor& strand, platform::UdpSocket socket)
      : socket(std::move(socket)), turn_timer(strand), keep_alive_timer(strand) {}
  platform::UdpSocket socket;
  asio::steady_timer turn_timer;
  asio::steady_timer keep_alive_timer;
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
    (void)side->socket.send_to(join, session.relay);
  }
}

asio::awaitable<Status> receive_body(ReceiveStart& start) {
  SessionCore& session = start.lease.core();
  // The task runs on a strand; every object here completes on it too.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // The receive thread reads through a handle of its own; the task only sends.
  auto thread_socket = start.socket.duplicate();
  if (!thread_socket) co_return thread_socket.error();
  // Pongs and keep-alives go out with a plain send that never waits (the handle is non-blocking):
  // an awaited send would take a coroutine frame and a handler from the heap whenever the strand
  // changes workers. A full send buffer drops the datagram, which the next ping or tick makes up
  // for. Not connected: the one socket also takes the partner's datagrams on the direct path (the
  // receive thread checks every sender).
  auto side = std::make_shared<ReceiveSide>(strand, std::move(start.socket));

  auto control = std::make_shared<ControlQueue>();
  if (!start_receive_thread(
          ReceiveThreadStart{start.lease.another(), std::move(thread_socket).value(),
                             std::move(start.ring), start.audio_ready, control})) {
    co_return Error{"RX thread spawn"};
  }
  const auto join = protocol::build_join(session.room);
  asio::co_spawn(strand, keep_alive(side, join, start.lease.another()), asio::detached);

  // The audio threads' lines while they play; printed here, where a write may block.
  DiagnosticQueue& audio_diagnostics = *session.render_diagnostics;
  while (session.alive()) {
    side->turn_timer.expires_after(kTurnInterval);
    (void)co_await side->turn_timer.async_wait(kAwait);
    audio_diagnostics.drain();
    while (const auto datagram = control->pop()) {
      if (datagram->type == protocol::Delivered::Type::pong) {
        const auto& pong = datagram->pong;
        if (auto latency = latency_from_pong(pong.echoed_time_us, pong.receive_time_us,
                                             pong.send_time_us, datagram->arrived_us)) {
          session.figures.latency_ms.set(*latency);
        }
      } else {
        const auto pong = protocol::build_pong(session.room, datagram->ping_send_time_us,
                                               datagram->arrived_us, protocol::wall_clock_micros());
        (void)side->socket.send_to(pong, session.relay);
      }
    }
  }

  audio_diagnostics.drain();  // a device loss is raised just before the flag that ended us
  // The keep-alive task would otherwise hold the socket until its next tick.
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
