/*
 * Simulates a remote session by sending ready-made audio packets to the relay on loopback at a
 * slightly wrong rate. The factory opens a UDP socket and hands it to a new object, whose thread
 * then encodes one link frame per period and passes it to a sink that sends it. That thread also
 * logs when each packet was due and how late it was; the query methods read these logs under the
 * same mutex, so they can be called while sending goes on. Destruction stops the loop, waits for
 * the leave message and closes the socket.
 */
#include "drifting_partner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "capture_encoder.h"
#include "link_frame.h"
#include "platform/linux/realtime_scheduler_linux.h"
#include "protocol.h"

namespace talvora::bench {

namespace {

constexpr int kPacketsPerClick = 100;
constexpr std::size_t kClickFrames = 240;  // 5 ms
// Must stay between the two thresholds of the recorder in linux_audio_bench: above 0.002, or the
// tone counts as silence, and below 0.2, or it counts as a click.
constexpr double kToneLevel = 0.05;
// A session joins every 5 s; more often here costs nothing and survives a lost datagram.
constexpr int kPacketsPerJoin = 100;

double seconds_of(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Borrows the socket, which DriftingPartner closes. A failed send is dropped like a lost datagram.
class RelaySink : public EncodedFrameSink {
 public:
  RelaySink(int socket_handle, const sockaddr_in& relay) : socket_(socket_handle), relay_(relay) {}
  void on_level(float) override {}
  void on_frame(std::span<const std::uint8_t> datagram) override {
    (void)sendto(socket_, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_);
  }

 private:
  int socket_;
  sockaddr_in relay_;
};

}  // namespace

Result<std::unique_ptr<DriftingPartner>> DriftingPartner::start(
    const DriftingPartnerOptions& options) {
  // Non-blocking, so that the draining loop in run() ends when nothing is waiting instead of
  // stalling the next packet.
  const int socket_handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_handle < 0) return Error{"drifting partner: no socket"};
  std::unique_ptr<DriftingPartner> partner(new DriftingPartner(options, socket_handle));
  // Started only once the object is fully built. The raw pointer stays valid when the unique_ptr
  // is moved, and the destructor joins before the members go.
  partner->thread_ = std::thread([raw = partner.get()] { raw->run(); });
  return partner;
}

DriftingPartner::DriftingPartner(const DriftingPartnerOptions& options, int socket_handle)
    : options_(options), socket_(socket_handle) {
  // Room for an hour at 100 packets per second. run() stops logging at this capacity, so the
  // sending thread never reallocates here.
  sent_.reserve(3600 * 100);
}

DriftingPartner::~DriftingPartner() {
  running_.store(false);
  // Join before closing: the thread still sends its leave message on this socket.
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) close(socket_);
}

std::vector<double> DriftingPartner::click_times() const {
  std::lock_guard lock(mutex_);
  return clicks_;
}

SendLateness DriftingPartner::lateness(double from, double to) const {
  std::vector<float> late;
  {
    // Only the copying holds the lock; sorting under it could delay the sender and distort the
    // figures.
    std::lock_guard lock(mutex_);
    for (const Sent& sent : sent_) {
      if (sent.due >= from && sent.due < to) late.push_back(sent.late_ms);
    }
  }
  SendLateness figures;
  figures.packets = late.size();
  if (late.empty()) return figures;
  std::sort(late.begin(), late.end());
  // The index rounds down: with 4000 packets, 0.99 * 3999 gives 3959, leaving 40 later values.
  figures.p99_ms = late[static_cast<std::size_t>(0.99 * static_cast<double>(late.size() - 1))];
  figures.max_ms = late.back();
  figures.over_5_ms =
      static_cast<std::uint64_t>(late.end() - std::lower_bound(late.begin(), late.end(), 5.0f));
  return figures;
}

void DriftingPartner::run() {
  // The partner's capture and send would run real-time on its own machine: ask for the same.
  platform::RealtimeSchedulerLinux scheduler;
  realtime_.store(scheduler.register_pro_audio_thread());

  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(options_.relay_port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RelaySink sink(socket_, relay);
  auto created = CaptureEncoder::create(options_.room, sink);
  if (!created) return;
  CaptureEncoder& encoder = **created;

  // A quiet 500 Hz tone, five whole cycles per link frame, so that every frame is the same and a
  // gap at the sink is silence; the click packet adds the burst on top.
  std::vector<float> tone(kLinkFrameValues, 0.0f);
  std::vector<float> click(kLinkFrameValues, 0.0f);
  for (std::size_t i = 0; i < kLinkFrameFrames; ++i) {
    const double at = static_cast<double>(i) / static_cast<double>(kLinkSampleRate);
    const auto quiet = static_cast<float>(kToneLevel * std::sin(2 * std::numbers::pi * 500.0 * at));
    // The burst is 15 whole cycles, so it ends near a zero crossing, and its peak with the tone
    // stays below 0.85.
    const auto burst = i < kClickFrames
                           ? static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 3000.0 * at))
                           : 0.0f;
    tone[2 * i] = tone[2 * i + 1] = quiet;
    click[2 * i] = click[2 * i + 1] = quiet + burst;
  }
  const auto join = protocol::build_join(options_.room);
  // At +100 ppm the period is about 9,999,000 ns, so the partner gains 100 us each second.
  const double period_ns = 10e6 / (1.0 + options_.ppm * 1e-6);

  const auto started = std::chrono::steady_clock::now();
  std::uint8_t drained[2048];
  for (std::int64_t packet = 0; running_.load(std::memory_order_relaxed); ++packet) {
    // True for packet 0 too, so a join precedes the first audio.
    if (packet % kPacketsPerJoin == 0) {
      (void)sendto(socket_, join.data(), join.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
                   sizeof relay);
    }
    // Counted from the start, not from the last wake-up, so lateness doesn't add up; after a
    // stall, overdue packets go out at once.
    const auto due =
        started + std::chrono::nanoseconds(std::llround(static_cast<double>(packet) * period_ns));
    std::this_thread::sleep_until(due);
    const bool clicks = packet % kPacketsPerClick == 0;
    encoder.on_packet(clicks ? click.data() : tone.data(),
                      static_cast<std::uint32_t>(kLinkFrameFrames));
    // Read after encoding, so the lateness includes the time spent in on_packet.
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (clicks) clicks_.push_back(seconds_of(due));
      if (sent_.size() < sent_.capacity()) {
        sent_.push_back(
            {seconds_of(due),
             static_cast<float>(std::chrono::duration<double, std::milli>(now - due).count())});
      }
    }
    // The session's pings and joins' answers: read and dropped, so the socket never fills.
    while (recv(socket_, drained, sizeof drained, 0) > 0) {
    }
  }
  const auto leave = protocol::build_leave(options_.room);
  (void)sendto(socket_, leave.data(), leave.size(), 0, reinterpret_cast<const sockaddr*>(&relay),
               sizeof relay);
}

}  // namespace talvora::bench
