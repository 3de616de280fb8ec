#include "receive_decoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "block_level.h"
#include "diagnostic_log.h"
#include "link_frame.h"
#include "steady_time.h"

namespace talvora {

Result<std::unique_ptr<ReceiveDecoder>> ReceiveDecoder::create(
    SampleRingProducer ring, std::shared_ptr<std::atomic<bool>> audio_ready,
    DecodeListener& listener, DiagnosticQueue* diagnostics) {
  auto decoder = LinkDecoder::create();
  if (!decoder) return decoder.error();
  return std::unique_ptr<ReceiveDecoder>(new ReceiveDecoder(
      std::move(decoder).value(), std::move(ring), std::move(audio_ready), listener, diagnostics));
}

ReceiveDecoder::ReceiveDecoder(LinkDecoder decoder, SampleRingProducer ring,
                               std::shared_ptr<std::atomic<bool>> audio_ready,
                               DecodeListener& listener, DiagnosticQueue* diagnostics)
    : decoder_(std::move(decoder)),
      ring_(std::move(ring)),
      audio_ready_(std::move(audio_ready)),
      listener_(listener),
      diagnostics_(diagnostics) {}

void ReceiveDecoder::report(const char* what, int code) {
  if (diagnostics_ != nullptr) {
    diagnostics_->post(DiagnosticStream::err, "RX: %s error: opus_decode_float: %s\n", what,
                       opus_error_message(code));
  } else {
    print_diagnostic(stderr, "RX: %s error: opus_decode_float: %s\n", what,
                     opus_error_message(code));
  }
}

namespace {

// How late past its turn a packet may come before it counts as missing: a wake-up's worth, so that
// ordinary scheduling jitter on either side is never taken for a loss.
constexpr std::int64_t kOverdueGraceNs = 1'000'000;
constexpr std::int64_t kLinkFrameNs = std::int64_t{kLinkFrameFrames} * 1'000'000'000 / 48'000;
// The ring's fill above which the playout can still wait for a missing packet.
constexpr std::size_t kPeriodFrames = kLinkFrameFrames;
constexpr std::int64_t kLeastRecheckNs = 1'000'000;
// How long before the playout's next take a missing packet is concealed: a wake-up's worth.
constexpr std::int64_t kBeforeTakeNs = 1'000'000;

}  // namespace

void ReceiveDecoder::on_audio(std::uint32_t seq, std::span<const std::uint8_t> payload,
                              std::int64_t now_ns) {
  const std::size_t size = std::min(payload.size(), current_.size());
  std::memcpy(current_.data(), payload.data(), size);
  const std::span<const std::uint8_t> current(current_.data(), size);

  pushed_frames_ = 0;
  const SequenceAction action = sequence_.on_packet(seq);
  if (action.fec) decode_fec(current);
  for (std::uint32_t i = 0; i < action.conceal; ++i) conceal();
  if (action.counted_normal) count(DecodeKind::normal);
  for (std::uint32_t i = 0; i < action.counted_fec; ++i) count(DecodeKind::fec);
  for (std::uint32_t i = 0; i < action.counted_concealed; ++i) count(DecodeKind::concealed);
  if (action.decode) {
    decode_normal(current);
    anchor_seq_ = seq;
    anchor_ns_ = now_ns;
  } else if (action.counted_normal && still_wanted()) {
    // The first packet of a stretch already concealed, while the playout is short of what it
    // wants by a whole packet: played after its stand-in, it gives the ring the room a dry run's
    // refill would have given, without the silence, so the next packet as late finds it. Beyond
    // the wanted fill it would only be delay, which the playout takes many seconds to work off.
    (void)decode_into_ring(current);  // counted already, as the order of arrival says
  }
  mark_pushed(now_ns);
}

std::int64_t ReceiveDecoder::conceal_overdue(std::int64_t now_ns) {
  if (!sequence_.started()) return kNothingAwaited;
  pushed_frames_ = 0;
  std::int64_t next = kNothingAwaited;
  for (;;) {
    const auto numbers_ahead = static_cast<std::int64_t>(sequence_.expected() - anchor_seq_);
    const std::int64_t due = anchor_ns_ + numbers_ahead * kLinkFrameNs + kOverdueGraceNs;
    if (now_ns < due) {
      next = due;
      break;
    }
    const std::size_t waiting = ring_.waiting_frames();
    if (waiting > kPeriodFrames) {
      // Still affordable: look again when the ring will be down to a period.
      next = now_ns + std::max(kLeastRecheckNs,
                               frames_to_ns(static_cast<std::uint32_t>(waiting - kPeriodFrames)));
      break;
    }
    // The next take will come short: wait for the packet until just before it. Nothing taken
    // yet: nobody is waiting for the audio either.
    const std::int64_t next_take = ring_.next_take_ns();
    if (next_take == 0 || now_ns < next_take - kBeforeTakeNs) {
      next = next_take == 0 ? now_ns + kLinkFrameNs : next_take - kBeforeTakeNs;
      break;
    }
    if (!sequence_.conceal_missing()) break;  // the gap has had its frames; the ring runs dry
    conceal();
    ring_.mark_stand_in();
  }
  mark_pushed(now_ns);
  return next;
}

void ReceiveDecoder::mark_pushed(std::int64_t now_ns) {
  if (pushed_frames_ == 0) return;
  ring_.mark_arrival(now_ns, pushed_frames_);
  if (!audio_ready_->load(std::memory_order_relaxed)) {
    audio_ready_->store(true, std::memory_order_release);
  }
}

void ReceiveDecoder::decode_normal(std::span<const std::uint8_t> packet) {
  if (decode_into_ring(packet)) count(DecodeKind::normal);
}

bool ReceiveDecoder::decode_into_ring(std::span<const std::uint8_t> packet) {
  const int frames = decoder_.decode(packet, decoded_.data(), kDecodeFrames);
  if (frames < 0) {
    report("decode", frames);
    return false;
  }
  pushed_frames_ += static_cast<std::uint32_t>(
      ring_.push_frames(decoded_.data(), static_cast<std::size_t>(frames)));
  return true;
}

bool ReceiveDecoder::still_wanted() {
  return ring_.waiting_frames() + kLinkFrameFrames <= ring_.wanted_frames();
}

void ReceiveDecoder::decode_fec(std::span<const std::uint8_t> packet) {
  const int frames = decoder_.decode_fec(packet, decoded_.data());
  if (frames < 0) {
    report("FEC", frames);
    return;
  }
  pushed_frames_ +=
      static_cast<std::uint32_t>(ring_.push_frames(decoded_.data(), kLinkFrameFrames));
}

void ReceiveDecoder::conceal() {
  ring_.mark_concealed();
  const int frames = decoder_.conceal(decoded_.data());
  if (frames < 0) {
    // A failed concealment still fills its place with one silent link frame.
    static constexpr std::array<float, kLinkFrameValues> kSilence{};
    pushed_frames_ +=
        static_cast<std::uint32_t>(ring_.push_frames(kSilence.data(), kLinkFrameFrames));
  } else {
    pushed_frames_ +=
        static_cast<std::uint32_t>(ring_.push_frames(decoded_.data(), kLinkFrameFrames));
  }
}

// The level is the latest decoded frame's, whatever the kind counted.
void ReceiveDecoder::count(DecodeKind kind) {
  listener_.on_decoded(kind, block_level_db(decoded_.data()));
}

std::optional<double> latency_from_pong(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                        std::uint64_t now_us) {
  // Signed 64-bit arithmetic that wraps instead of overflowing.
  const auto round_trip = static_cast<std::int64_t>(b - (a + c) + now_us);
  if (round_trip <= 0) return std::nullopt;
  return static_cast<double>(round_trip) / 2000.0;
}

}  // namespace talvora
