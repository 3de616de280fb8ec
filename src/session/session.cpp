#include "session/session.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "diagnostic_log.h"
#include "protocol.h"
#include "sample_ring.h"

namespace talvora {

Session::Session(SessionSettings settings)
    : core_(std::make_shared<SessionCore>(settings.relay, settings.room, std::move(settings.device),
                                          std::move(settings.platform), std::move(settings.hooks),
                                          settings.direct)),
      workers_(std::move(settings.workers)),
      runtime_(settings.runtime) {}

Session::~Session() {
  finish();
}

Status Session::open() {
  // Whatever fails below leaves a session that has ended, with every handle closed.
  const auto fail = [this](const Error& error) -> Status {
    core_->end();
    opened_.reset();
    tx_handle_.reset();
    pending_kept_.reset();
    rx_handle_.reset();
    core_->figures.state.set(kStateDisconnected);
    return error;
  };
  // The relay's own address family: an IPv6 relay needs an IPv6 socket.
  auto bound = platform::UdpSocket::bind_any_like(core_->relay);
  if (!bound) return fail(bound.error());
  opened_.emplace(std::move(bound.value()));
  if (!core_->alive()) return {};  // stopped meanwhile: commit refuses, nothing is sent

  const auto join = protocol::build_join(core_->room);
  if (auto sent = opened_->send_to(join, core_->relay); !sent) return fail(sent.error());

  // Every handle names the one socket: every datagram of the session leaves from, and arrives
  // at, one local port, so the relay sees one address for this side.
  auto tx_handle = opened_->duplicate();
  if (!tx_handle) return fail(tx_handle.error());
  tx_handle_.emplace(std::move(tx_handle.value()));
  auto kept_handle = opened_->duplicate();
  if (!kept_handle) return fail(kept_handle.error());
  pending_kept_.emplace(std::move(kept_handle.value()));
  auto rx_handle = opened_->duplicate();
  if (!rx_handle) return fail(rx_handle.error());
  if (auto nonblocking = rx_handle->set_nonblocking(true); !nonblocking) {
    return fail(nonblocking.error());
  }
  rx_handle_.emplace(std::move(rx_handle.value()));
  return {};
}

bool Session::commit() {
  std::lock_guard lock(kept_mutex_);
  if (!core_->alive() || !pending_kept_) {
    // Stopped while opening: nothing of it stays open.
    opened_.reset();
    tx_handle_.reset();
    pending_kept_.reset();
    rx_handle_.reset();
    core_->end();
    core_->figures.state.set(kStateDisconnected);
    return false;
  }
  kept_ = std::move(pending_kept_);
  pending_kept_.reset();
  core_->figures.state.set(kStateConnected);
  return true;
}

void Session::start_workers() {
  std::lock_guard lock(threads_mutex_);
  if (finished_) {  // the process's end came first: nothing may start that nobody joins
    tx_handle_.reset();
    rx_handle_.reset();
    opened_.reset();
    return;
  }
  start_transmit();
  auto [producer, consumer] = make_sample_ring(kSampleRingCapacity);
  auto audio_ready = std::make_shared<std::atomic<bool>>(false);
  start_render(std::move(consumer), audio_ready);
  if (workers_.receive && runtime_ && rx_handle_) {
    ReceiveStart start{SessionCore::WorkerLease(core_), std::move(*rx_handle_), std::move(producer),
                       std::move(audio_ready)};
    if (!workers_.receive(std::move(start), *runtime_)) {
      core_->report_failure(SessionWorker::receive, Error{"receive task spawn"});
    }
  }
  rx_handle_.reset();
  opened_.reset();  // the handles handed out stay open
}

void Session::start_transmit() {
  if (!workers_.transmit || !tx_handle_) return;
  try {
    transmit_thread_ =
        std::thread([lease = SessionCore::WorkerLease(core_), socket = std::move(*tx_handle_),
                     body = workers_.transmit]() mutable {
          if (auto result = body(lease.core(), socket); !result) {
            lease.core().report_failure(SessionWorker::transmit, result.error());
          }
          socket.close();
        });
  } catch (const std::system_error&) {
    core_->report_failure(SessionWorker::transmit, Error{"TX thread spawn"});
  }
  tx_handle_.reset();
}

void Session::start_render(SampleRingConsumer ring,
                           std::shared_ptr<std::atomic<bool>> audio_ready) {
  if (!workers_.render) return;
  RenderInputs inputs{core_->device,
                      std::move(ring),
                      std::move(audio_ready),
                      SessionCore::running_flag(core_),
                      core_->platform.audio,
                      core_->platform.realtime,
                      core_->render_diagnostics};
  inputs.played = core_->hooks.played;
  inputs.partner_level = core_->hooks.partner_level;
  inputs.playout_figures = core_->playout_figures;
  try {
    render_thread_ = std::thread([lease = SessionCore::WorkerLease(core_),
                                  inputs = std::move(inputs), body = workers_.render]() mutable {
      if (auto result = body(std::move(inputs)); !result) {
        // The playback could not start: the panel reads why, the console shows it too.
        print_diagnostic(stderr, "RX render: %s\n", result.error().message.c_str());
        lease.core().report_failure(SessionWorker::render, result.error());
      }
    });
  } catch (const std::system_error&) {
    print_diagnostic_text(stderr, "RX render: the render thread could not be started\n");
    core_->report_failure(SessionWorker::render, Error{"render thread spawn"});
  }
}

void Session::stop() {
  std::lock_guard lock(kept_mutex_);
  core_->end();
  std::optional<platform::UdpSocket> taken = std::move(kept_);
  kept_.reset();
  if (taken && taken->is_open()) {
    const auto leave = protocol::build_leave(core_->room);
    (void)taken->send_to(leave, core_->relay);  // a lost leave is harmless: membership expires
    taken->close();
  }
  core_->figures.state.set(kStateDisconnected);
}

bool Session::finish(std::chrono::milliseconds limit) {
  core_->end();
  {
    std::lock_guard lock(kept_mutex_);
    kept_.reset();  // closed without a leave
  }
  std::lock_guard lock(threads_mutex_);
  if (finished_) return core_->active_workers() == 0;
  finished_ = true;
  const bool ended = core_->wait_for_workers(limit);
  for (std::thread* thread : {&transmit_thread_, &render_thread_}) {
    if (!thread->joinable()) continue;
    // A worker still running holds the core; leaving it behind frees nothing it uses.
    if (ended) {
      thread->join();
    } else {
      thread->detach();
    }
  }
  if (!ended) {
    const std::string waited = std::to_string(limit.count());
    print_diagnostic(stderr, "session: %d worker(s) still running after %s ms, left behind\n",
                     core_->active_workers(), waited.c_str());
  }
  return ended;
}

SessionStats Session::stats() {
  SessionFigures& figures = core_->figures;
  SessionStats stats;
  stats.state = figures.state.with([&](std::string& text) {
    if (text == kStateConnected && !core_->alive()) text = kStateDeviceLost;
    return text;
  });
  const auto now = AtomicLevel::Clock::now();
  stats.tx_frames = figures.tx_frames.load(std::memory_order_relaxed);
  stats.tx_db = figures.tx_db.load_fresh(now, kSilenceDb);
  stats.rx_frames = figures.rx_frames.load(std::memory_order_relaxed);
  stats.rx_db = figures.rx_db.load_fresh(now, kSilenceDb);
  stats.latency_ms = figures.latency_ms.get();
  stats.fec = figures.fec.load(std::memory_order_relaxed);
  stats.plc = figures.plc.load(std::memory_order_relaxed);
  // The round trip on the path in use: the probes' on the direct path, the pings' on the relay.
  if (core_->path.direct.load(std::memory_order_relaxed)) {
    stats.path = kPathDirect;
    stats.rtt_ms = core_->path.direct_rtt_us.load(std::memory_order_relaxed) / 1000.0;
  } else {
    stats.path = kPathRelay;
    stats.rtt_ms = 2.0 * stats.latency_ms;
  }
  stats.strangers = core_->path.strangers.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace talvora
