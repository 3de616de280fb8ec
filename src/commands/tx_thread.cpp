#include "commands/tx_thread.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "capture_encoder.h"
#include "commands/session_token_flag.h"
#include "protocol.h"
#include "rekordbox_processes.h"

namespace talvora {

namespace {

constexpr std::chrono::milliseconds kCaptureWait{20};
constexpr std::chrono::seconds kJoinInterval{5};
constexpr std::chrono::seconds kPingInterval{2};
constexpr std::uint32_t kDefaultCaptureBufferFrames = 4800;

class SendingSink : public EncodedFrameSink {
 public:
  explicit SendingSink(TxContext& context) : context_(context) {}
  void on_level(float level_db) override { context_.tx_db->store(level_db); }
  void on_frame(std::span<const std::uint8_t> datagram) override {
    context_.tx_frames->fetch_add(1, std::memory_order_relaxed);
    (void)context_.socket.send_to(datagram, context_.relay);
  }

 private:
  TxContext& context_;
};

}  // namespace

Status run_tx(TxContext& context, const SessionToken& token) {
  auto& platform = context.platform;
  if (!platform.audio->initialize_thread()) return Error{kErrorComInit};
  platform.realtime->register_pro_audio_thread();

  const auto processes = find_rekordbox_processes(*platform.processes);
  if (processes.empty()) return Error{kErrorRekordboxNotRunning};

  auto opened = platform.audio->open_process_capture(processes.front().pid);
  if (!opened) return opened.error();
  std::unique_ptr<platform::ProcessCapture> capture = std::move(opened).value();
  const auto buffer_frames = capture->buffer_frames();
  if (auto started = capture->start(); !started) return started.error();

  SendingSink sink(context);
  auto created = CaptureEncoder::create(
      context.room, buffer_frames ? *buffer_frames : kDefaultCaptureBufferFrames, sink);
  if (!created) return created.error();
  CaptureEncoder& encoder = **created;

  const auto join = protocol::build_join(context.room);
  auto join_timer = std::chrono::steady_clock::now();
  auto ping_timer = join_timer;

  while (token.alive()) {
    if (std::chrono::steady_clock::now() - join_timer >= kJoinInterval) {
      (void)context.socket.send_to(join, context.relay);
      join_timer = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - ping_timer >= kPingInterval) {
      const auto ping = protocol::build_ping(context.room, protocol::wall_clock_micros());
      (void)context.socket.send_to(ping, context.relay);
      ping_timer = std::chrono::steady_clock::now();
    }

    auto signalled = capture->wait_for_packet(kCaptureWait);
    if (!signalled || !*signalled) continue;

    while (true) {
      auto packet = capture->next_packet();
      if (!packet) break;  // dropped; the next turn tries again
      if (packet->frames == 0) {
        (void)capture->release_packet(0);
        break;
      }
      encoder.take_packet(packet->silent ? nullptr : packet->data, packet->frames);
      (void)capture->release_packet(packet->frames);
      encoder.encode_pending();
    }
  }

  (void)capture->stop();
  context.socket.close();
  return {};
}

bool start_tx_thread(TxContext context) {
  try {
    std::thread([context = std::move(context)]() mutable {
      auto token = take_token(context.token, context.running, context.generation, context.session);
      const Status result = run_tx(context, *token);
      // A worker of a replaced session leaves the new session's state alone.
      if (!result && context.generation->current() == context.session) {
        record_worker_failure(*context.state, "tx_error: ", result.error().message);
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace talvora
