#include "commands/tx_thread.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "capture_encoder.h"
#include "commands/capture_follower.h"
#include "commands/session_token_flag.h"
#include "protocol.h"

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

// Shows in `state` whether this side's audio goes out. It replaces "connected" or an earlier text
// of its own, never another worker's error or the state of a stopped or later session.
void show_capture_state(TxContext& context, const std::string& text) {
  if (context.generation->current() != context.session) return;
  context.state->with([&](std::string& state) {
    if (state == kStateConnected || state.starts_with(kTxErrorPrefix)) state = text;
  });
}

}  // namespace

Status run_tx(TxContext& context, const SessionToken& token) {
  auto& platform = context.platform;
  if (!platform.audio->initialize_thread()) return Error{kErrorComInit};
  platform.realtime->register_pro_audio_thread();

  // rekordbox may be closed now or restart later: the session goes on without sending audio
  // until the follower captures it again.
  CaptureFollower follower(platform);
  SendingSink sink(context);
  std::unique_ptr<CaptureEncoder> encoder;

  const auto join = protocol::build_join(context.room);
  auto join_timer = std::chrono::steady_clock::now();
  auto ping_timer = join_timer;

  while (token.alive()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - join_timer >= kJoinInterval) {
      (void)context.socket.send_to(join, context.relay);
      join_timer = std::chrono::steady_clock::now();
    }
    if (now - ping_timer >= kPingInterval) {
      const auto ping = protocol::build_ping(context.room, protocol::wall_clock_micros());
      (void)context.socket.send_to(ping, context.relay);
      ping_timer = std::chrono::steady_clock::now();
    }

    switch (follower.watch(now)) {
      case CaptureFollower::Change::started:
        if (!encoder) {
          // Made once, for the largest packet any capture may bring; the frame numbers run on
          // across captures so the partner's receiver sees one stream.
          const auto frames = follower.capture()->buffer_frames();
          auto created = CaptureEncoder::create(
              context.room, std::max(frames ? *frames : 0u, kDefaultCaptureBufferFrames), sink);
          if (!created) return created.error();
          encoder = std::move(created).value();
        }
        show_capture_state(context, kStateConnected);
        break;
      case CaptureFollower::Change::stopped:
      case CaptureFollower::Change::searching:
        show_capture_state(context, kTxErrorPrefix + follower.reason());
        break;
      case CaptureFollower::Change::none:
        break;
    }

    platform::ProcessCapture* capture = follower.capture();
    if (capture == nullptr) {
      std::this_thread::sleep_for(kCaptureWait);
      continue;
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
      encoder->take_packet(packet->silent ? nullptr : packet->data, packet->frames);
      (void)capture->release_packet(packet->frames);
      encoder->encode_pending();
    }
  }

  follower.close();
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
        record_worker_failure(*context.state, kTxErrorPrefix, result.error().message);
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace talvora
