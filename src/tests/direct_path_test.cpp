#include "session/direct_path.h"

#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <set>
#include <vector>

namespace talvora {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kMs = 1'000'000;

const SocketAddress kRelay = SocketAddress::ipv4(192, 0, 2, 1, 40000);
const SocketAddress kA = SocketAddress::ipv4(198, 51, 100, 1, 5000);
const SocketAddress kB = SocketAddress::ipv4(203, 0, 113, 7, 6000);
const SocketAddress kStranger = SocketAddress::ipv4(192, 0, 2, 99, 7000);
const protocol::RoomKey kKey = protocol::derive_room_key(Bytes(32, 0x61), 7);

struct Datagram {
  std::int64_t at_ns;
  SocketAddress from;
  SocketAddress to;
  Bytes bytes;
};

// Two sessions and a relay on a network with a fixed one-way delay; the direct link between the
// two can be cut. The relay answers address requests and forwards candidates and audio.
class TwoSides : public ::testing::Test {
 protected:
  struct Side : PathSender {
    TwoSides* net = nullptr;
    SocketAddress self;
    SendRoute route;
    PathFigures figures;
    std::optional<DirectPath> path;
    std::int64_t next_turn = 0;
    std::uint32_t seq = 0;
    std::uint64_t audio_in = 0;         // audio played (from the relay or the checked peer)
    std::uint64_t relay_audio_out = 0;  // what the relay carried from this side
    std::set<std::uint32_t> heard;      // the partner's frames that arrived, by either path
    std::vector<Bytes> to_relay;
    void send(std::span<const std::uint8_t> bytes, const SocketAddress& to) override {
      if (to == kRelay) to_relay.emplace_back(bytes.begin(), bytes.end());
      net->post(self, to, Bytes(bytes.begin(), bytes.end()));
    }
  };

  TwoSides() {
    a_.self = kA;
    b_.self = kB;
  }

  void start(std::optional<protocol::RoomKey> key_a = kKey,
             std::optional<protocol::RoomKey> key_b = kKey, bool force_a = false) {
    for (Side* side : {&a_, &b_}) {
      side->net = this;
      DirectPathSettings settings;
      settings.room = 7;
      settings.relay = kRelay;
      settings.key = side == &a_ ? key_a : key_b;
      settings.force_relay = side == &a_ && force_a;
      settings.nonce_seed = side == &a_ ? 1 : 2;
      side->path.emplace(settings, *side, side->route, side->figures);
    }
  }

  void post(const SocketAddress& from, const SocketAddress& to, Bytes bytes) {
    queue_.push_back({now_ + one_way_ns_, from, to, std::move(bytes)});
  }

  Side& side_at(const SocketAddress& address) { return address == kA ? a_ : b_; }

  void deliver(const Datagram& d) {
    if (d.to == kRelay) {
      const auto parsed = protocol::parse_relay_datagram(d.bytes);
      if (!parsed) return;
      const SocketAddress partner = d.from == kA ? kB : kA;
      if (parsed->kind == protocol::Kind::address_request) {
        const auto answer = protocol::build_address_answer(d.from);
        queue_.push_back({now_ + one_way_ns_, kRelay, d.from, Bytes(answer.begin(), answer.end())});
      } else if (parsed->kind == protocol::Kind::candidates ||
                 parsed->kind == protocol::Kind::audio) {
        if (parsed->kind == protocol::Kind::audio) ++side_at(d.from).relay_audio_out;
        queue_.push_back({now_ + relay_extra_ns_ + one_way_ns_, kRelay, partner,
                          Bytes(parsed->body.begin(), parsed->body.end())});
      }
      return;
    }
    if (!(d.to == kA) && !(d.to == kB)) return;
    if (cut_ && !(d.from == kRelay)) return;
    if (cut_from_ && d.from == *cut_from_) return;
    Side& side = side_at(d.to);
    const auto delivered = protocol::classify_delivered(d.bytes);
    if (d.from == kRelay) {
      if (delivered.type == protocol::Delivered::Type::audio) {
        ++side.audio_in;
        side.heard.insert(delivered.audio.seq);
      }
      side.path->on_relay(delivered, now_);
    } else if (side.path->on_direct(delivered, d.from, now_)) {
      ++side.audio_in;
      side.heard.insert(delivered.audio.seq);
    }
    side.next_turn = now_;  // as the receive thread: a turn after every datagram
  }

  // Sends one audio frame as the TX thread does: by the published route.
  void send_audio(Side& side) {
    Bytes datagram(protocol::kRelayHeaderSize + protocol::kAudioHeaderSize + 1, 0x42);
    protocol::write_audio_relay_header(datagram.data(), 7);
    protocol::write_audio_header(datagram.data() + protocol::kRelayHeaderSize, side.seq++, 0, 1);
    const Route route = side.route.read();
    if (route.relay) post(side.self, kRelay, datagram);
    if (route.direct) {
      post(side.self, route.peer,
           Bytes(datagram.begin() + protocol::kRelayHeaderSize, datagram.end()));
      side.figures.last_direct_send_ns.store(now_);
    }
  }

  void run_for(std::int64_t duration_ns, bool audio = true) {
    const std::int64_t end = now_ + duration_ns;
    for (; now_ < end; now_ += kMs) {
      while (!queue_.empty()) {
        auto due = std::find_if(queue_.begin(), queue_.end(),
                                [&](const Datagram& d) { return d.at_ns <= now_; });
        if (due == queue_.end()) break;
        const Datagram d = *due;
        queue_.erase(due);
        deliver(d);
      }
      for (Side* side : {&a_, &b_}) {
        if (now_ >= side->next_turn) side->next_turn = side->path->tick(now_);
        if (audio && now_ % (10 * kMs) == 0) send_audio(*side);
      }
    }
  }

  // Runs until both sides send the audio straight to each other only; the time it took.
  std::int64_t time_to_direct(std::int64_t limit_ns) {
    const std::int64_t began = now_;
    while (now_ - began < limit_ns) {
      run_for(kMs);
      const Route a = a_.route.read();
      const Route b = b_.route.read();
      if (a.direct && !a.relay && b.direct && !b.relay) return now_ - began;
    }
    return -1;
  }

  Side a_;
  Side b_;
  std::deque<Datagram> queue_;
  std::int64_t now_ = 1'000 * kMs;
  std::int64_t one_way_ns_ = 5 * kMs;
  std::int64_t relay_extra_ns_ = 20 * kMs;
  bool cut_ = false;
  std::optional<SocketAddress> cut_from_;  // the direct link cut in one direction only
};

TEST_F(TwoSides, ChecksBothWaysThenSendsStraightAndTheRelaySeesNoAudio) {
  start();
  const std::int64_t took = time_to_direct(2'000 * kMs);
  ASSERT_GE(took, 0);
  // Candidates over the relay, probes, answers and nominations, then the 200 ms on both paths.
  EXPECT_LT(took, 500 * kMs);
  EXPECT_TRUE(a_.figures.direct.load());
  EXPECT_TRUE(b_.figures.direct.load());
  EXPECT_EQ(a_.route.read().peer, kB);
  EXPECT_EQ(b_.route.read().peer, kA);
  // The probes' round trip: twice the one-way delay.
  EXPECT_NEAR(a_.figures.direct_rtt_us.load(), 10'000, 1'000);

  run_for(100 * kMs);  // the last copies sent through the relay at the switch arrive
  const std::uint64_t relay_before = a_.relay_audio_out + b_.relay_audio_out;
  const std::uint64_t played_before = b_.audio_in;
  run_for(1'000 * kMs);
  EXPECT_EQ(a_.relay_audio_out + b_.relay_audio_out, relay_before);
  EXPECT_EQ(b_.audio_in - played_before, 100u);  // every 10 ms frame, straight
  EXPECT_EQ(a_.figures.strangers.load() + b_.figures.strangers.load(), 0u);
}

TEST_F(TwoSides, CutPathFallsBackToTheRelayAndReturnsWhenItComesBack) {
  start();
  ASSERT_GE(time_to_direct(2'000 * kMs), 0);
  cut_ = true;
  const std::int64_t cut_at = now_;
  while (a_.route.read().direct || b_.route.read().direct) {
    ASSERT_LT(now_ - cut_at, 1'000 * kMs);
    run_for(kMs);
  }
  // 60 ms of silence, then 200 ms on both paths.
  EXPECT_LE(now_ - cut_at, 60 * kMs + 200 * kMs + 2 * kMs);
  EXPECT_FALSE(a_.figures.direct.load());
  // Audio goes on through the relay.
  const std::uint64_t played = b_.audio_in;
  run_for(500 * kMs);
  EXPECT_GE(b_.audio_in - played, 49u);

  cut_ = false;
  EXPECT_GE(time_to_direct(1'000 * kMs), 0);
}

// A's audio no longer reaches B straight, B's still reaches A: A learns of it only from B's
// fall-back. Either B's straight audio stops and its audio comes through the relay alone, or
// (the worst case) B's keep-alives still reach A straight and only the relay audio tells.
struct OneWay {
  const char* name;
  bool keep_alives_arrive;  // nominations from B keep reaching A all through the cut
};

void PrintTo(const OneWay& cut, std::ostream* out) {
  *out << cut.name;
}

class OneWayCut : public TwoSides, public ::testing::WithParamInterface<OneWay> {};

TEST_P(OneWayCut, BringsTheAudioBackThroughTheRelayWithoutFlapping) {
  const OneWay& cut = GetParam();
  start();
  ASSERT_GE(time_to_direct(2'000 * kMs), 0);
  run_for(300 * kMs);
  const std::uint32_t first_seq = a_.seq;
  const std::int64_t cut_at = now_;
  if (cut.keep_alives_arrive) {
    cut_ = true;
  } else {
    cut_from_ = kA;
  }
  std::int64_t a_relay_at = -1;
  bool flapped = false;
  while (now_ - cut_at < 3'000 * kMs) {
    if (cut.keep_alives_arrive && now_ % (10 * kMs) == 0) {
      const auto nominate =
          protocol::build_probe(protocol::Probe{protocol::ProbeType::nominate, 7, 0,
                                                static_cast<std::uint64_t>(now_ / kMs), 0},
                                kKey);
      a_.path->on_direct(protocol::classify_delivered(nominate), kB, now_);
    }
    run_for(kMs);
    if (a_relay_at < 0 && a_.route.read().relay) a_relay_at = now_ - cut_at;
    // Once both are on the relay, neither goes direct while the cut lasts.
    flapped = flapped ||
              (now_ - cut_at > 500 * kMs && (a_.figures.direct.load() || b_.figures.direct.load()));
  }
  ASSERT_GE(a_relay_at, 0);
  // B falls back after 60 ms and sends nothing more straight; 25 ms later A adds the relay.
  EXPECT_LE(a_relay_at, 60 * kMs + one_way_ns_ + 25 * kMs + 2 * kMs);
  EXPECT_FALSE(flapped);
  EXPECT_FALSE(a_.figures.direct.load());
  EXPECT_FALSE(b_.figures.direct.load());
  std::uint32_t missing = 0;
  for (std::uint32_t seq = first_seq; seq < a_.seq - 5; ++seq) missing += !b_.heard.count(seq);
  // Those 90 ms and the relay's detour.
  EXPECT_LE(missing, 12u);

  cut_ = false;
  cut_from_.reset();
  EXPECT_GE(time_to_direct(2'000 * kMs), 0);
}

INSTANTIATE_TEST_SUITE_P(Cuts, OneWayCut,
                         ::testing::Values(OneWay{"audio", false}, OneWay{"keep_alives", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The direct link goes silent for a while: a jitter spike, or a cut.
struct Gap {
  const char* name;
  std::int64_t length_ns;
  bool falls_back;  // to the relay alone
};

void PrintTo(const Gap& gap, std::ostream* out) {
  *out << gap.name;
}

class DirectGap : public TwoSides, public ::testing::WithParamInterface<Gap> {};

// Both paths once nothing came from the peer for 25 ms, so the partner misses no more than
// 30 ms of audio; the relay alone only after 60 ms; direct only again once the peer is heard.
TEST_P(DirectGap, SendsOnBothPathsWhileThePeerIsQuiet) {
  const Gap& gap = GetParam();
  start();
  ASSERT_GE(time_to_direct(2'000 * kMs), 0);
  run_for(300 * kMs);
  const std::uint32_t first_seq = a_.seq;
  const std::int64_t cut_at = now_;
  std::array<std::int64_t, 2> both_at{-1, -1};
  std::array<std::int64_t, 2> relay_at{-1, -1};
  cut_ = true;
  while (now_ - cut_at < gap.length_ns) {
    run_for(kMs);
    for (std::size_t i = 0; i < 2; ++i) {
      Side& side = i == 0 ? a_ : b_;
      const Route route = side.route.read();
      if (both_at[i] < 0 && route.relay && route.direct) both_at[i] = now_ - cut_at;
      if (relay_at[i] < 0 && !side.figures.direct.load()) relay_at[i] = now_ - cut_at;
    }
  }
  cut_ = false;
  run_for(gap.falls_back ? 1'000 * kMs : 100 * kMs);
  const std::uint32_t last_seq = a_.seq - 5;  // later ones may still be on the way
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "A" : "B");
    EXPECT_GE(both_at[i], 15 * kMs);
    EXPECT_LE(both_at[i], 27 * kMs);
    if (gap.falls_back) {
      EXPECT_GE(relay_at[i], 50 * kMs);
      EXPECT_LE(relay_at[i], 62 * kMs);
    } else {
      EXPECT_EQ(relay_at[i], -1);
    }
    const Side& side = i == 0 ? a_ : b_;
    const Route route = side.route.read();
    EXPECT_TRUE(route.direct && !route.relay);
    std::uint32_t missing = 0;
    for (std::uint32_t seq = first_seq - 2; seq < last_seq; ++seq)
      missing += !side.heard.count(seq);
    EXPECT_LE(missing, 3u);  // 30 ms
  }
  // Back in the steady direct state: nothing on the relay.
  const std::uint64_t relay_before = a_.relay_audio_out + b_.relay_audio_out;
  run_for(1'000 * kMs);
  EXPECT_EQ(a_.relay_audio_out + b_.relay_audio_out, relay_before);
}

INSTANTIATE_TEST_SUITE_P(Gaps, DirectGap,
                         ::testing::Values(Gap{"jitter", 40 * kMs, false},
                                           Gap{"cut", 600 * kMs, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoSides, KeepAlivesHoldTheDirectPathWhileNoAudioIsSent) {
  start();
  ASSERT_GE(time_to_direct(2'000 * kMs), 0);
  run_for(2'000 * kMs, /*audio=*/false);
  EXPECT_TRUE(a_.figures.direct.load());
  EXPECT_TRUE(b_.figures.direct.load());
}

TEST_F(TwoSides, StrangersAreCountedAndNothingOfTheirsIsPlayed) {
  start();
  ASSERT_GE(time_to_direct(2'000 * kMs), 0);
  Bytes audio(protocol::kAudioHeaderSize + 1, 0x42);
  protocol::write_audio_header(audio.data(), 999, 0, 1);
  const auto forged = protocol::build_probe(
      protocol::Probe{protocol::ProbeType::nominate, 7, 0, 1, 0}, protocol::RoomKey{});
  const auto wrong_room =
      protocol::build_probe(protocol::Probe{protocol::ProbeType::answer, 8, 0, 1, 0}, kKey);
  const std::uint64_t played = a_.audio_in;
  for (const Bytes& bytes : {audio, Bytes(forged.begin(), forged.end()),
                             Bytes(wrong_room.begin(), wrong_room.end()), Bytes(40, 0)}) {
    EXPECT_FALSE(a_.path->on_direct(protocol::classify_delivered(bytes), kStranger, now_));
  }
  // An answer nobody asked for, from an address nobody checked: it carries the key, so it is not
  // a stranger's, but it checks nothing.
  const auto unasked =
      protocol::build_probe(protocol::Probe{protocol::ProbeType::answer, 7, 0, 5, 12345}, kKey);
  EXPECT_FALSE(a_.path->on_direct(protocol::classify_delivered(unasked), kStranger, now_));
  EXPECT_EQ(a_.figures.strangers.load(), 4u);
  EXPECT_EQ(a_.audio_in, played);
  EXPECT_EQ(a_.route.read().peer, kB);
}

TEST_F(TwoSides, OlderRoomServiceWithoutAKeyStaysOnTheRelay) {
  start(std::nullopt, kKey);
  EXPECT_EQ(time_to_direct(1'000 * kMs), -1);
  EXPECT_FALSE(a_.route.read().direct);
  EXPECT_FALSE(b_.route.read().direct);
  EXPECT_GE(b_.audio_in, 90u);       // through the relay all along
  EXPECT_TRUE(a_.to_relay.empty());  // not even an address request
}

TEST_F(TwoSides, ForcedToTheRelayNeitherSideGoesDirect) {
  start(kKey, kKey, /*force_a=*/true);
  EXPECT_EQ(time_to_direct(1'000 * kMs), -1);
  EXPECT_FALSE(a_.route.read().direct);
  EXPECT_FALSE(b_.route.read().direct);
  EXPECT_GE(b_.audio_in, 90u);
  EXPECT_GE(a_.audio_in, 90u);
}

TEST_F(TwoSides, NewPublicAddressIsProvenToTheRelayAtOnce) {
  start();
  run_for(300 * kMs);
  ASSERT_TRUE(a_.figures.relay_answered.load());
  a_.to_relay.clear();
  const SocketAddress moved = SocketAddress::ipv4(198, 51, 100, 1, 61000);
  const auto answer = protocol::build_address_answer(moved);
  a_.path->on_relay(protocol::classify_delivered(answer), now_);
  ASSERT_FALSE(a_.to_relay.empty());
  const auto claim = protocol::verify_proven_join(a_.to_relay.front(), kKey);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->seen, moved);
  // The partner hears of the new address on the next turn.
  a_.next_turn = now_;
  run_for(kMs, false);
  bool candidates_sent = false;
  for (const Bytes& sent : a_.to_relay) {
    const auto parsed = protocol::parse_relay_datagram(sent);
    if (parsed && parsed->kind == protocol::Kind::candidates) {
      candidates_sent = protocol::classify_delivered(parsed->body).candidates[0] == moved;
    }
  }
  EXPECT_TRUE(candidates_sent);
}

}  // namespace
}  // namespace talvora
