#include "session/tx_thread.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "capture_encoder.h"
#include "protocol.h"
#include "session/capture_follower.h"

namespace talvora {

namespace {

constexpr std::chrono::milliseconds kCaptureWait{20};
constexpr std::chrono::seconds kJoinInterval{5};
constexpr std::chrono::seconds kPingInterval{2};
constexpr std::uint32_t kDefaultCaptureBufferFrames = 4800;

class SendingSink : public EncodedFrameSink {
 public:
  SendingSink(SessionCore& session, platform::UdpSocket& socket)
      : session_(session), socket_(socket) {}
  void on_level(float level_db) override { session_.figures.tx_db.store(level_db); }
  void on_frame(std::span<const std::uint8_t> datagram) override {
    session_.figures.tx_frames.fetch_add(1, std::memory_order_relaxed);
    (void)socket_.send_to(datagram, session_.relay);
  }

 private:
  SessionCore& session_;
  platform::UdpSocket& socket_;
};

// Shows in `state` whether this side's audio goes out. It replaces "connected" or an earlier text
// of its own, never another worker's error or the state of a stopped session.
void show_capture_state(SessionCore& session, const std::string& text) {
  session.figures.state.with([&](std::string& state) {
    if (!session.alive()) return;
    if (state == kStateConnected || state.starts_with(kTxErrorPrefix)) state = text;
  });
}

}  // namespace

Status run_tx(SessionCore& session, platform::UdpSocket& socket) {
  const auto& platform = session.platform;
  if (!platform.audio->initialize_thread()) return Error{kErrorComInit};
  platform.realtime->register_pro_audio_thread();

  // rekordbox may be closed now or restart later: the session goes on without sending audio
  // until the follower captures it again.
  CaptureFollower follower(platform, &session.figures.capture);
  SendingSink sink(session, socket);
  std::unique_ptr<CaptureEncoder> encoder;
  AudioTap* const captured_tap = session.hooks.captured.get();

  const auto join = protocol::build_join(session.room);
  auto join_timer = std::chrono::steady_clock::now();
  auto ping_timer = join_timer;

  while (session.alive()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - join_timer >= kJoinInterval) {
      (void)socket.send_to(join, session.relay);
      join_timer = std::chrono::steady_clock::now();
    }
    if (now - ping_timer >= kPingInterval) {
      const auto ping = protocol::build_ping(session.room, protocol::wall_clock_micros());
      (void)socket.send_to(ping, session.relay);
      ping_timer = std::chrono::steady_clock::now();
    }

    switch (follower.watch(now)) {
      case CaptureFollower::Change::started:
        if (!encoder) {
          // Made once, for the largest packet any capture may bring; the frame numbers run on
          // across captures so the partner's receiver sees one stream.
          const auto frames = follower.capture()->buffer_frames();
          auto created = CaptureEncoder::create(
              session.room, std::max(frames ? *frames : 0u, kDefaultCaptureBufferFrames), sink);
          if (!created) return created.error();
          encoder = std::move(created).value();
        }
        show_capture_state(session, kStateConnected);
        break;
      case CaptureFollower::Change::stopped:
      case CaptureFollower::Change::searching:
        show_capture_state(session, kTxErrorPrefix + follower.reason());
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

    // What this wake finds was captured just before it, packet after packet.
    std::int64_t captured_ns = steady_now_ns();
    bool first_packet = true;
    while (true) {
      auto packet = capture->next_packet();
      if (!packet) break;  // dropped; the next turn tries again
      if (packet->frames == 0) {
        (void)capture->release_packet(0);
        break;
      }
      const float* audio = packet->silent ? nullptr : packet->data;
      encoder->take_packet(audio, packet->frames);
      if (captured_tap != nullptr) {
        if (first_packet) captured_ns -= frames_to_ns(packet->frames);
        captured_tap->offer(audio, packet->frames, captured_ns);
        captured_ns += frames_to_ns(packet->frames);
        first_packet = false;
      }
      (void)capture->release_packet(packet->frames);
      encoder->encode_pending();
    }
  }

  follower.close();
  socket.close();
  return {};
}

}  // namespace talvora
