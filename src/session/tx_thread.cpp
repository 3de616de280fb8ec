#include "session/tx_thread.h"

#include <chrono>
#include <thread>

#include "capture_encoder.h"
#include "platform/audio_thread_scope.h"
#include "platform/pro_audio_scope.h"
#include "protocol.h"
#include "session/capture_follower.h"
#include "steady_time.h"

namespace talvora {

namespace {

constexpr std::chrono::milliseconds kCaptureWait{20};
constexpr std::chrono::seconds kJoinInterval{5};
// Until the relay has answered anything: a lost first join must not cost a whole interval.
constexpr std::chrono::milliseconds kFirstJoinInterval{250};
constexpr std::chrono::seconds kPingInterval{2};

class SendingSink : public EncodedFrameSink {
 public:
  SendingSink(SessionCore& session, platform::UdpSocket& socket)
      : session_(session), socket_(socket) {}
  void on_level(float level_db) override { session_.figures.tx_db.store(level_db); }
  void on_frame(std::span<const std::uint8_t> datagram) override {
    session_.figures.tx_frames.fetch_add(1, std::memory_order_relaxed);
    const Route route = session_.route.read();
    if (route.relay) (void)socket_.send_to(datagram, session_.relay);
    if (route.direct) {
      // The partner gets what the relay would have delivered: the datagram less its header.
      (void)socket_.send_to(datagram.subspan(protocol::kRelayHeaderSize), route.peer);
      session_.path.last_direct_send_ns.store(steady_now_ns(), std::memory_order_relaxed);
    }
  }

 private:
  SessionCore& session_;
  platform::UdpSocket& socket_;
};

// The capture's buffer figure, as the system reports it (it sizes nothing).
void post_capture_opened(const platform::ProcessCapture& capture, std::uint32_t pid,
                         DiagnosticQueue& diagnostics) {
  const auto frames = capture.buffer_frames();
  if (frames) {
    diagnostics.post(DiagnosticStream::out, "TX capture: pid %u, buf=%uframes\n", pid, *frames);
  } else {
    diagnostics.post(DiagnosticStream::out, "TX capture: pid %u, buf=unknown (%s)\n", pid,
                     frames.error().message.c_str());
  }
}

// Shows in `state` whether this side's audio goes out. It replaces "connected" or an earlier text
// of its own, never another worker's error or the state of a stopped session.
void show_capture_state(SessionCore& session, const std::string& text) {
  session.figures.state.with([&](std::string& state) {
    if (!session.alive()) return;
    if (state == kStateConnected || state.starts_with(kTxErrorPrefix)) state = text;
  });
}

// Encodes every packet the capture holds, packet after packet; the first failure (the stream's
// health: an invalidated stream fails here) ends the drain and is the result.
Status drain_capture(platform::ProcessCapture& capture, CaptureEncoder& encoder,
                     AudioTap* captured_tap, DiagnosticQueue& diagnostics) {
  // What this drain finds was captured just before it, packet after packet.
  std::int64_t captured_ns = steady_now_ns();
  bool first_packet = true;
  while (true) {
    auto packet = capture.next_packet();
    if (!packet) return packet.error();
    if (packet->frames == 0) return capture.release_packet(0);
    const float* audio = packet->silent ? nullptr : packet->data;
    const std::uint64_t dropped_before = encoder.dropped_packets();
    encoder.take_packet(audio, packet->frames);
    if (encoder.dropped_packets() != dropped_before) {
      diagnostics.post(DiagnosticStream::err,
                       "TX capture: packet of %u frames dropped (longer than %u; %llu so far)\n",
                       packet->frames, CaptureEncoder::kMaxPacketFrames,
                       static_cast<unsigned long long>(encoder.dropped_packets()));
    } else if (captured_tap != nullptr) {
      if (first_packet) captured_ns -= frames_to_ns(packet->frames);
      captured_tap->offer(audio, packet->frames, captured_ns);
      captured_ns += frames_to_ns(packet->frames);
      first_packet = false;
    }
    if (auto released = capture.release_packet(packet->frames); !released) return released;
    encoder.encode_pending();
  }
}

}  // namespace

Status run_tx(SessionCore& session, platform::UdpSocket& socket) {
  const auto& platform = session.platform;
  const platform::AudioThreadScope thread_scope(*platform.audio);
  if (!thread_scope.status()) return Error{kErrorComInit};
  const platform::ProAudioScope pro_audio(*platform.realtime);

  // rekordbox may be closed now or restart later: the session goes on without sending audio
  // until the follower captures it again.
  CaptureFollower follower(platform, &session.figures.capture);
  SendingSink sink(session, socket);
  std::unique_ptr<CaptureEncoder> encoder;
  AudioTap* const captured_tap = session.hooks.captured.get();
  DiagnosticQueue& diagnostics = *session.render_diagnostics;

  const auto join = protocol::build_join(session.room);
  auto join_timer = std::chrono::steady_clock::now();
  auto ping_timer = join_timer;

  while (session.alive()) {
    const auto now = std::chrono::steady_clock::now();
    const bool answered = session.path.relay_answered.load(std::memory_order_relaxed);
    if (now - join_timer >=
        (answered ? std::chrono::milliseconds(kJoinInterval) : kFirstJoinInterval)) {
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
          // Made once; the frame numbers run on across captures so the partner's receiver sees
          // one stream.
          auto created = CaptureEncoder::create(session.room, sink);
          if (!created) return created.error();
          encoder = std::move(created).value();
        }
        post_capture_opened(*follower.capture(), follower.captured_pid(), diagnostics);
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
    // A wait that times out drains too: an invalidated stream stops signalling, and its calls
    // are where the loss shows.
    (void)capture->wait_for_packet(kCaptureWait);
    const Status drained = drain_capture(*capture, *encoder, captured_tap, diagnostics);
    if (!drained && drained.error().device_invalidated) {
      follower.lose(kErrorCaptureLost);
      show_capture_state(session, kTxErrorPrefix + follower.reason());
    }
    // Any other failure drops what the capture held; the next turn tries again.
  }

  follower.close();
  socket.close();
  return {};
}

}  // namespace talvora
