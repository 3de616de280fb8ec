/*
 * Drives a RelayCore in memory: tests hand it datagrams with chosen senders and times, then check
 * the returned Decision, the counters and the recorded room events. A room must be opened by a
 * control request before joins count, and two addresses must join before anything is forwarded, so
 * tests open, join and send in that order. The clock moves just when a test advances it, which
 * makes expiry and refill exact. Derived fixtures set tight limits or a control key.
 */
#include "relay_core.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "control_message.h"
#include "link_proof.h"
#include "protocol.h"

namespace talvora::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Action = Decision::Action;

constexpr std::uint64_t kSecond = 1'000'000;

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& array) {
  return Bytes(array.begin(), array.end());
}

// The Opus size also goes into the audio header, where the relay compares it with the real length.
// With opus_size 100 the datagram is 9 + 16 + 100 = 125 bytes.
Bytes audio(std::uint32_t room, std::size_t opus_size, std::uint8_t fill = 0x42) {
  Bytes datagram(protocol::kRelayHeaderSize + protocol::kAudioHeaderSize + opus_size, fill);
  protocol::write_audio_relay_header(datagram.data(), room);
  protocol::write_audio_header(datagram.data() + protocol::kRelayHeaderSize, 7, 123,
                               static_cast<std::uint16_t>(opus_size));
  return datagram;
}

SocketAddress ipv6(std::initializer_list<std::uint8_t> address, std::uint16_t port) {
  SocketAddress endpoint;
  endpoint.is_v6 = true;
  std::copy(address.begin(), address.end(), endpoint.address.begin());
  endpoint.port = port;
  return endpoint;
}

// Reserves space for the longest body, then cuts the datagram to the length write_candidates
// returns. The room number must stay equal to the fixture's kRoom, or the relay would see a room
// no test opened.
Bytes candidates(std::initializer_list<SocketAddress> addresses) {
  Bytes datagram(protocol::kRelayHeaderSize + protocol::kMaxCandidatesBody);
  const std::vector<SocketAddress> list(addresses);
  datagram.resize(protocol::write_candidates(datagram.data(), 0xA1B2C3D4, list));
  return datagram;
}

struct RecordingEvents : RelayEvents {
  std::vector<std::uint32_t> opened;
  std::vector<std::pair<std::uint32_t, RoomCloseReason>> closed;
  void room_opened(std::uint32_t room) override { opened.push_back(room); }
  void room_closed(std::uint32_t room, RoomCloseReason reason) override {
    closed.emplace_back(room, reason);
  }
};

class RelayCoreTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kRoom = 0xA1B2C3D4;
  // The core is told it started 60 s before the fixture's clock. A request stamped 31 s in the
  // past is then still later than the start, so its refusal comes from the clock window.
  static constexpr std::uint64_t kStartWall = 1'765'000'000 * kSecond - 60 * kSecond;
  const SocketAddress a_ = SocketAddress::ipv4(198, 51, 100, 1, 50001);
  const SocketAddress b_ = SocketAddress::ipv4(203, 0, 113, 7, 50002);
  const SocketAddress c_ = SocketAddress::ipv4(192, 0, 2, 9, 50003);
  const SocketAddress loopback_ = SocketAddress::ipv4(127, 0, 0, 1, 41000);

  // Members are built in declaration order: events_ exists before core_ gets its address, and key_
  // is copied before key is moved into core_. Declaring core_ above key_ would break this.
  explicit RelayCoreTest(RelayLimits limits = {}, ControlKey key = {})
      : key_(key), core_(limits, std::move(key), &events_, 1, kStartWall) {}

  Decision send(const Bytes& datagram, const SocketAddress& from) {
    return core_.handle(datagram, from, now_, reply_);
  }
  // Nonce 0 means take the next one, from 1001 up, so ordinary requests are not mistaken for
  // replays; a test passes its own nonce to repeat a request. The message is kept because
  // verify_control_ack needs the request it answers.
  Decision send_control(ControlOp op, std::uint32_t room, const SocketAddress& from,
                        std::uint64_t nonce = 0) {
    const ControlMessage message{op, room, now_.wall_us, nonce != 0 ? nonce : ++nonce_};
    last_request_ = message;
    return send(bytes_of(build_control_datagram(message, key_)), from);
  }
  // Sent from loopback because a core without a key accepts control from nowhere else. A failed
  // ASSERT leaves this helper, not the calling test.
  void open(std::uint32_t room) {
    ASSERT_EQ(send_control(ControlOp::open_room, room, loopback_).action, Action::reply);
  }
  void join(std::uint32_t room, const SocketAddress& from) {
    send(bytes_of(protocol::build_join(room)), from);
  }
  void advance(std::uint64_t micros) {
    now_.steady_us += micros;
    now_.wall_us += micros;
  }
  // True when `from`'s ping reaches exactly `to`.
  bool ping_reaches(const SocketAddress& from, const SocketAddress& to,
                    std::uint32_t room = kRoom) {
    // This is a real ping and moves the counters: a failed one adds to no_partner, unknown_room or
    // another drop reason. Exact counts in the tests include it.
    const Decision decision = send(bytes_of(protocol::build_ping(room, 99)), from);
    return decision.action == Action::forward && decision.destination == to;
  }

  RecordingEvents events_;
  ControlKey key_;
  RelayCore core_;
  Clock now_{5'000 * kSecond, 1'765'000'000 * kSecond};
  std::array<std::uint8_t, kControlSize> reply_{};
  std::uint64_t nonce_ = 1000;
  ControlMessage last_request_;
};

// Seven datagrams in two directions make the 14 forwards. The joins must not count as drops.
TEST_F(RelayCoreTest, ForwardsBodiesWithoutTheHeaderToTheOtherMemberOnly) {
  open(kRoom);
  join(kRoom, a_);
  join(kRoom, b_);
  const Bytes cases[] = {
      audio(kRoom, 1),
      audio(kRoom, 160),
      audio(kRoom, protocol::kMaxOpusPacket),
      bytes_of(protocol::build_ping(kRoom, 0x0102030405060708)),
      bytes_of(protocol::build_pong(kRoom, 1, 2, 3)),
      candidates({c_}),
      candidates({a_, b_, c_, ipv6({0x20, 0x01, 0x0d, 0xb8}, 9)}),
  };
  for (const Bytes& datagram : cases) {
    for (const auto& [from, to] : {std::pair{a_, b_}, std::pair{b_, a_}}) {
      const Decision decision = send(datagram, from);
      ASSERT_EQ(decision.action, Action::forward) << datagram.size();
      EXPECT_EQ(decision.destination, to);
      EXPECT_EQ(Bytes(decision.payload.begin(), decision.payload.end()),
                Bytes(datagram.begin() + 9, datagram.end()));
    }
  }
  EXPECT_EQ(core_.counters().forwarded, 14u);
  EXPECT_EQ(core_.counters().dropped(), 0u);
}

TEST_F(RelayCoreTest, AloneInARoomNothingIsForwarded) {
  open(kRoom);
  join(kRoom, a_);
  EXPECT_EQ(send(audio(kRoom, 50), a_).action, Action::drop);
  EXPECT_EQ(core_.counters().no_partner, 1u);
}

// The session is 1000 ticks of 10 ms, 10 s in all, so b_, which joined once at the start, is still
// inside its 15 s.
TEST_F(RelayCoreTest, MemberIsCappedFarAboveASessionsRate) {
  open(kRoom);
  join(kRoom, a_);
  join(kRoom, b_);
  const Bytes session_audio = audio(kRoom, 380);
  // Ten seconds of a session: 100 audio datagrams and a ping a second, all forwarded.
  for (int tick = 0; tick < 1000; ++tick) {
    ASSERT_EQ(send(session_audio, a_).action, Action::forward) << tick;
    if (tick % 100 == 0) {
      ASSERT_TRUE(ping_reaches(a_, b_));
    }
    if (tick % 400 == 0) join(kRoom, a_);
    advance(10'000);
  }
  // A flood of the largest datagrams is cut to the burst; its partner's way back is untouched.
  const Bytes largest = audio(
      kRoom, protocol::kMaxDatagram - protocol::kRelayHeaderSize - protocol::kAudioHeaderSize);
  int passed = 0;
  // The clock stands still here, so nothing refills: at most 20 of the 10,000 pass, and the rest
  // must all count as member_over_rate.
  for (int i = 0; i < 10'000; ++i) passed += send(largest, a_).action == Action::forward;
  EXPECT_LE(passed, 20);
  EXPECT_EQ(core_.counters().member_over_rate, 10'000u - passed);
  EXPECT_TRUE(ping_reaches(b_, a_));
  // The budget refills with time.
  advance(kSecond);
  EXPECT_TRUE(ping_reaches(a_, b_));
}

// Each of the two outsiders sends a join, an audio datagram and a leave, which gives 2
// third_member and 2 x 2 = 4 not_member drops. A leave from outside must not evict a member.
TEST_F(RelayCoreTest, ThirdAddressIsIgnoredWhileTwoAreIn) {
  open(kRoom);
  join(kRoom, a_);
  join(kRoom, b_);
  // The same host from another port (a second NAT mapping) is another address too.
  SocketAddress a_other_port = a_;
  a_other_port.port = 60000;
  for (const SocketAddress& third : {c_, a_other_port}) {
    join(kRoom, third);
    EXPECT_EQ(send(audio(kRoom, 20), third).action, Action::drop);
    EXPECT_EQ(send(bytes_of(protocol::build_leave(kRoom)), third).action, Action::drop);
  }
  EXPECT_EQ(core_.counters().third_member, 2u);
  EXPECT_EQ(core_.counters().not_member, 4u);
  EXPECT_TRUE(ping_reaches(a_, b_));
  EXPECT_TRUE(ping_reaches(b_, a_));
  EXPECT_EQ(core_.members(), 2u);
}

// A join from an address already in the room renews its place instead of taking the second one,
// but still counts: 5 + 1 = 6 joins, 2 members.
TEST_F(RelayCoreTest, RepeatedJoinsKeepOnePlace) {
  open(kRoom);
  for (int i = 0; i < 5; ++i) join(kRoom, a_);
  join(kRoom, b_);
  EXPECT_EQ(core_.members(), 2u);
  EXPECT_EQ(core_.counters().joins, 6u);
  EXPECT_TRUE(ping_reaches(a_, b_));
}

// A place ends exactly 15 s after the last join, and other traffic does not extend it: a_ pings 1
// µs before the limit and is still gone at 15 s. No sweep is needed for that; the next datagram to
// the room finds the place expired.
TEST_F(RelayCoreTest, MembersExpireFifteenSecondsAfterTheirLastJoin) {
  open(kRoom);
  join(kRoom, a_);
  join(kRoom, b_);
  advance(10 * kSecond);
  join(kRoom, b_);  // b refreshed at 10 s, a not
  advance(5 * kSecond - 1);
  EXPECT_TRUE(ping_reaches(a_, b_));
  advance(1);  // 15 s after a's join
  EXPECT_FALSE(ping_reaches(b_, a_));
  EXPECT_EQ(core_.counters().no_partner, 1u);
  EXPECT_EQ(send(audio(kRoom, 30), a_).action, Action::drop);
  EXPECT_EQ(core_.counters().not_member, 1u);
  EXPECT_EQ(core_.counters().expired_members, 1u);
  // The free place goes to the next address that joins, a third one included.
  join(kRoom, c_);
  EXPECT_TRUE(ping_reaches(c_, b_));
  advance(10 * kSecond);  // b's last join was 15 s ago
  // Nobody sends at 25 s, so the sweep has to remove b_, last joined at 10 s. c_ joined at 15 s
  // and stays.
  core_.sweep(now_);
  EXPECT_EQ(core_.members(), 1u);
  EXPECT_EQ(core_.counters().expired_members, 2u);
}

// The 2 leaves are c_'s from its own room and a_'s from this one. a_'s repeated leave finds it
// already gone and counts as not_member.
TEST_F(RelayCoreTest, LeaveFreesThePlaceAtOnce) {
  open(kRoom);
  open(kRoom + 1);
  join(kRoom, a_);
  join(kRoom, b_);
  join(kRoom + 1, c_);
  // A leave names a room: c leaving its own room changes nothing here.
  send(bytes_of(protocol::build_leave(kRoom + 1)), c_);
  EXPECT_TRUE(ping_reaches(a_, b_));
  send(bytes_of(protocol::build_leave(kRoom)), a_);
  EXPECT_EQ(core_.counters().leaves, 2u);
  EXPECT_FALSE(ping_reaches(b_, a_));
  EXPECT_EQ(send(bytes_of(protocol::build_leave(kRoom)), a_).action, Action::drop);
  EXPECT_EQ(core_.counters().not_member, 1u);
  join(kRoom, c_);
  EXPECT_TRUE(ping_reaches(c_, b_));
}

TEST_F(RelayCoreTest, MalformedDatagramsAreDroppedAndCountedByReason) {
  open(kRoom);
  join(kRoom, a_);
  join(kRoom, b_);
  // Both helpers take the datagram by value, so the templates below stay intact between rows.
  // Offsets 0 to 3 hold the magic, 4 the kind, 5 to 8 the room, and the body starts at 9.
  auto with = [](Bytes datagram, std::size_t offset, std::uint8_t value) {
    datagram[offset] = value;
    return datagram;
  };
  auto resized = [](Bytes datagram, std::size_t size) {
    datagram.resize(size, 0);
    return datagram;
  };
  // From here on join is this datagram and hides the fixture's method, so the members have to join
  // above.
  const Bytes join = bytes_of(protocol::build_join(kRoom));
  const Bytes ping = bytes_of(protocol::build_ping(kRoom, 1));
  const Bytes pong = bytes_of(protocol::build_pong(kRoom, 1, 2, 3));
  Bytes wrong_length = audio(kRoom, 100);
  // Offset 14 of the audio header holds the Opus length: it now says 99 while 100 bytes follow.
  protocol::store_u16(wrong_length.data() + 9 + 14, 99);
  using Counter = std::uint64_t RelayCounters::*;
  struct Case {
    const char* name;
    Bytes datagram;
    Counter counter;
  };
  // Kinds 6 and 8 put on a 9-byte join are known kinds with too little body, hence bad_size, while
  // 0, 9 and 255 are bad_kind. The largest audio datagram is 9 + 16 + 4000 = 4025 bytes, so 4026
  // is one over. The 65507-byte row has a wrong magic as well, yet counts as oversize: the length
  // limit comes before the magic.
  const Case cases[] = {
      {"empty", {}, &RelayCounters::bad_magic},
      {"three bytes", {'T', 'L', 'V'}, &RelayCounters::bad_magic},
      {"other magic", with(ping, 3, 'X'), &RelayCounters::bad_magic},
      {"lower-case magic", with(ping, 0, 't'), &RelayCounters::bad_magic},
      {"magic only", {'T', 'L', 'V', 'R'}, &RelayCounters::bad_size},
      {"header cut short", resized(join, 8), &RelayCounters::bad_size},
      {"kind 0", with(join, 4, 0), &RelayCounters::bad_kind},
      {"kind 9", with(join, 4, 9), &RelayCounters::bad_kind},
      {"address request short", with(join, 4, 6), &RelayCounters::bad_size},
      {"proven join short", with(join, 4, 8), &RelayCounters::bad_size},
      {"candidates, none", with(resized(candidates({c_}), 11), 10, 0), &RelayCounters::bad_size},
      {"candidates, count past the end", with(candidates({c_}), 10, 2), &RelayCounters::bad_size},
      {"candidates, marker", with(candidates({c_}), 9, 0xB3), &RelayCounters::bad_size},
      {"kind 255", with(join, 4, 255), &RelayCounters::bad_kind},
      {"join with a body", resized(join, 10), &RelayCounters::bad_size},
      {"leave with a body", resized(bytes_of(protocol::build_leave(kRoom)), 17),
       &RelayCounters::bad_size},
      {"ping short", resized(ping, 16), &RelayCounters::bad_size},
      {"ping long", resized(ping, 18), &RelayCounters::bad_size},
      {"pong short", resized(pong, 32), &RelayCounters::bad_size},
      {"pong long", resized(pong, 34), &RelayCounters::bad_size},
      {"audio header only", resized(audio(kRoom, 1), 25), &RelayCounters::bad_size},
      {"audio without its header", resized(audio(kRoom, 1), 20), &RelayCounters::bad_size},
      {"audio marker", with(audio(kRoom, 10), 9, 0xB4), &RelayCounters::bad_size},
      {"audio header size", with(audio(kRoom, 10), 10, 0x11), &RelayCounters::bad_size},
      {"audio length mismatch", wrong_length, &RelayCounters::bad_size},
      {"largest plus one", resized(audio(kRoom, 4000), 4026), &RelayCounters::oversize},
      {"jumbo", Bytes(65507, 0x54), &RelayCounters::oversize},
      {"control, short", {'T', 'L', 'V', 'C', 1, 1}, &RelayCounters::control_rejected},
  };
  for (const Case& c : cases) {
    // This is a copy, so it keeps the values from before the send. Checking dropped() next to the
    // row's own counter shows that a datagram is counted under one reason, not two.
    const RelayCounters before = core_.counters();
    EXPECT_EQ(send(c.datagram, a_).action, Action::drop) << c.name;
    EXPECT_EQ(core_.counters().*(c.counter), before.*(c.counter) + 1) << c.name;
    EXPECT_EQ(core_.counters().dropped(), before.dropped() + 1) << c.name;
    EXPECT_EQ(core_.counters().received, before.received + 1) << c.name;
  }
  EXPECT_EQ(core_.counters().forwarded, 0u);
  EXPECT_TRUE(ping_reaches(a_, b_));  // the members are still there
}

TEST_F(RelayCoreTest, RoomsNeverOpenedReachNobody) {
  open(kRoom);
  join(kRoom + 1, a_);
  join(kRoom + 1, b_);
  EXPECT_EQ(send(audio(kRoom + 1, 40), a_).action, Action::drop);
  EXPECT_EQ(send(bytes_of(protocol::build_ping(kRoom + 1, 1)), b_).action, Action::drop);
  EXPECT_EQ(core_.counters().unknown_room, 4u);
  EXPECT_EQ(core_.members(), 0u);
}

TEST_F(RelayCoreTest, ControlWithoutKeyOnlyFromLoopback) {
  struct Case {
    const char* name;
    SocketAddress from;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", SocketAddress::ipv4(127, 0, 0, 1, 1), true},
      {"127.255.0.9", SocketAddress::ipv4(127, 255, 0, 9, 1), true},
      {"::1", ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1), true},
      {"::ffff:127.0.0.1", ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, 1), true},
      {"10.0.0.1", SocketAddress::ipv4(10, 0, 0, 1, 1), false},
      {"128.0.0.1", SocketAddress::ipv4(128, 0, 0, 1, 1), false},
      {"::ffff:10.0.0.1", ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 1), false},
      {"::2", ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 1), false},
  };
  // Each row gets a new room, because reopening an open one would be acknowledged without an event
  // and opened.back() would prove nothing.
  std::uint32_t room = 1;
  for (const Case& c : cases) {
    const Decision decision = send_control(ControlOp::open_room, room, c.from);
    EXPECT_EQ(decision.action == Action::reply, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(decision.destination, c.from);
      EXPECT_TRUE(verify_control_ack(decision.payload, last_request_, ControlKey{})) << c.name;
      EXPECT_EQ(events_.opened.back(), room);
    }
    ++room;
  }
  EXPECT_EQ(core_.open_rooms(), 4u);
  EXPECT_EQ(core_.counters().control_accepted, 4u);
  EXPECT_EQ(core_.counters().control_rejected, 4u);
}

// Closing a room that is not open and opening one that is are both acknowledged, but cause no
// event: after two closes and two opens each list holds one entry.
TEST_F(RelayCoreTest, ControlOpenAndCloseAreIdempotentAndCloseDropsMembers) {
  EXPECT_EQ(send_control(ControlOp::close_room, kRoom, loopback_).action, Action::reply);
  open(kRoom);
  open(kRoom);
  EXPECT_EQ(events_.opened.size(), 1u);
  join(kRoom, a_);
  join(kRoom, b_);
  const Decision closed = send_control(ControlOp::close_room, kRoom, loopback_);
  ASSERT_EQ(closed.action, Action::reply);
  EXPECT_TRUE(verify_control_ack(closed.payload, last_request_, ControlKey{}));
  ASSERT_EQ(events_.closed.size(), 1u);
  EXPECT_EQ(events_.closed[0].second, RoomCloseReason::request);
  EXPECT_FALSE(ping_reaches(a_, b_));
  EXPECT_EQ(core_.counters().unknown_room, 1u);
  // Reopened, the room starts empty.
  open(kRoom);
  EXPECT_EQ(core_.members(), 0u);
  // Acks are answers, not requests.
  EXPECT_EQ(send_control(ControlOp::open_ack, kRoom + 5, loopback_).action, Action::drop);
  EXPECT_EQ(core_.counters().control_rejected, 1u);
}

// The clock stands still, so the third request equals the first in op, room, time and nonce. A
// sender that lost the first ack still gets an answer, but the room closed by nonce 78 stays
// closed.
TEST_F(RelayCoreTest, ReplayedRequestIsAcknowledgedButNotAppliedAgain) {
  send_control(ControlOp::open_room, kRoom, loopback_, 77);
  send_control(ControlOp::close_room, kRoom, loopback_, 78);
  const Decision replay = send_control(ControlOp::open_room, kRoom, loopback_, 77);
  EXPECT_EQ(replay.action, Action::reply);
  EXPECT_EQ(core_.open_rooms(), 0u);
  EXPECT_EQ(events_.opened.size(), 1u);
}

// Joins do not prolong a room. The members join 10 s before its end, inside their own 15 s, so the
// failed ping is due to the room's age. That ping also triggers the close event, as no sweep has
// run yet.
TEST_F(RelayCoreTest, RoomEndsTwelveHoursAfterItOpened) {
  open(kRoom);
  advance(12 * 3600 * kSecond - 10 * kSecond);
  join(kRoom, a_);
  join(kRoom, b_);
  EXPECT_TRUE(ping_reaches(a_, b_));
  advance(10 * kSecond);
  EXPECT_FALSE(ping_reaches(a_, b_));
  ASSERT_EQ(events_.closed.size(), 1u);
  EXPECT_EQ(events_.closed[0].second, RoomCloseReason::lifetime);
  // The sweep ends old rooms that nobody sends to.
  open(kRoom + 1);
  advance(12 * 3600 * kSecond);
  core_.sweep(now_);
  EXPECT_EQ(core_.open_rooms(), 0u);
  EXPECT_EQ(events_.closed.size(), 2u);
}

class SmallRelayCoreTest : public RelayCoreTest {
 protected:
  // Static because it is called before the base class is built.
  static RelayLimits limits() {
    RelayLimits limits;
    limits.max_rooms = 2;
    limits.junk_burst = 5;
    limits.junk_per_second = 1;
    return limits;
  }
  SmallRelayCoreTest() : RelayCoreTest(limits()) {}
};

TEST_F(SmallRelayCoreTest, OpenBeyondMaxRoomsIsNotAcknowledged) {
  open(1);
  open(2);
  EXPECT_EQ(send_control(ControlOp::open_room, 3, loopback_).action, Action::drop);
  EXPECT_EQ(core_.counters().rooms_full, 1u);
  send_control(ControlOp::close_room, 1, loopback_);
  open(3);
  EXPECT_EQ(core_.open_rooms(), 2u);
}

// Junk is counted per port and per address. The guessed rooms 0 to 49 do not include kRoom, so
// they are misses throughout. Past the burst of 5 they still count as unknown_room; the block
// shows at the first join to an open room.
TEST_F(SmallRelayCoreTest, GuessingBlocksTheGuessingPortBeforeItsAddress) {
  open(kRoom);
  for (std::uint32_t guess = 0; guess < 50; ++guess) join(guess, c_);
  EXPECT_EQ(core_.counters().unknown_room, 50u);
  // The guessing port gets no place in a real room ...
  join(kRoom, c_);
  EXPECT_EQ(core_.counters().rate_limited, 1u);
  EXPECT_EQ(core_.members(), 0u);
  // ... while another port of the same address (a DJ behind the same NAT) still does.
  SocketAddress neighbour = c_;
  neighbour.port = 1;
  join(kRoom, neighbour);
  join(kRoom, a_);
  EXPECT_TRUE(ping_reaches(neighbour, a_));
  // Junk from many ports of one address blocks the address.
  send(bytes_of(protocol::build_leave(kRoom)), neighbour);
  // Each port sends 5 misses, no more than its own burst, and the neighbour's port sends none.
  // What blocks the neighbour is the sum for the address, 5 x kHostJunkFactor.
  for (std::uint16_t port = 2; port < 2 + kHostJunkFactor; ++port) {
    SocketAddress other = c_;
    other.port = port;
    for (std::uint32_t guess = 0; guess < 5; ++guess) join(guess, other);
  }
  join(kRoom, neighbour);
  EXPECT_EQ(core_.counters().rate_limited, 2u);
  EXPECT_FALSE(ping_reaches(neighbour, a_));
  // The block ends about one refill interval after the junk stops.
  advance(kSecond);
  join(kRoom, neighbour);
  EXPECT_TRUE(ping_reaches(neighbour, a_));
}

// Five refusals use up the burst of 5, so even a join to an open room is then dropped.
TEST_F(SmallRelayCoreTest, RejectedControlCountsAgainstTheSender) {
  open(kRoom);
  const SocketAddress stranger = SocketAddress::ipv4(10, 1, 1, 1, 4000);
  for (int i = 0; i < 5; ++i) send_control(ControlOp::open_room, kRoom + 1, stranger);
  EXPECT_EQ(core_.counters().control_rejected, 5u);
  EXPECT_EQ(core_.open_rooms(), 1u);
  join(kRoom, stranger);
  EXPECT_EQ(core_.counters().rate_limited, 1u);
  EXPECT_EQ(core_.members(), 0u);
}

TEST_F(SmallRelayCoreTest, ValidControlIsNeverBlocked) {
  // Junk sent in the room service's name (the source address can be forged) must not stop
  // its real requests.
  for (int i = 0; i < 50; ++i) send_control(ControlOp::open_ack, kRoom, loopback_);
  EXPECT_EQ(core_.counters().control_rejected, 50u);
  // The 50 refusals are ten times the burst, yet this passes: the junk limit does not hold back a
  // valid request.
  open(kRoom);
  EXPECT_EQ(core_.open_rooms(), 1u);
}

// Two misses per 5 s stand against a refill of 1 per second, so the budget recovers between rounds
// and 200 stale joins never add up to a block.
TEST_F(SmallRelayCoreTest, LegitimateStaleJoinsAreNotBlocked) {
  // A client whose room was closed keeps joining from two streams every 5 s.
  for (int i = 0; i < 100; ++i) {
    join(kRoom, a_);
    join(kRoom, a_);
    advance(5 * kSecond);
  }
  open(kRoom);
  join(kRoom, a_);
  EXPECT_EQ(core_.counters().rate_limited, 0u);
  EXPECT_EQ(core_.members(), 1u);
}

ControlKey test_key(std::uint8_t fill) {
  return ControlKey::from_bytes(Bytes(ControlKey::kMinSize, fill)).value();
}

class KeyedRelayCoreTest : public RelayCoreTest {
 protected:
  KeyedRelayCoreTest() : RelayCoreTest(RelayLimits{}, test_key(0x61)) {}

  // The key is a parameter so that a test can sign with a wrong one. Negative offsets work by
  // unsigned wraparound: adding -29,000,000 as a 64-bit value takes 29 s off wall_us.
  Decision send_signed(std::int64_t clock_offset_us, const ControlKey& key,
                       const SocketAddress& from) {
    last_request_ =
        ControlMessage{ControlOp::open_room, kRoom,
                       now_.wall_us + static_cast<std::uint64_t>(clock_offset_us), ++nonce_};
    return send(bytes_of(build_control_datagram(last_request_, key)), from);
  }
};

// The relay remembers a limited number of nonces, so the loop sends enough newer requests to push
// the recorded one out. The recording must stay without effect even then, though its timestamp is
// still inside the window.
TEST_F(KeyedRelayCoreTest, RecordedOpenNeverRevivesAClosedRoomInsideTheWindow) {
  const SocketAddress service = SocketAddress::ipv4(192, 0, 2, 50, 9000);
  const ControlMessage open_message{ControlOp::open_room, kRoom, now_.wall_us, 1};
  const Bytes recorded = bytes_of(build_control_datagram(open_message, key_));
  ASSERT_EQ(send(recorded, service).action, Action::reply);
  send_control(ControlOp::close_room, kRoom, service);
  ASSERT_EQ(core_.open_rooms(), 0u);
  // More newer requests than the relay remembers nonces, all inside the clock window.
  for (std::size_t i = 0; i < kRememberedNonces + 100; ++i) {
    // This also runs at i = 0, so the loop's requests are all stamped later than the recording.
    if (i % 4096 == 0) advance(kSecond / 10);
    ASSERT_EQ(send_control(ControlOp::close_room, kRoom + 1, service).action, Action::reply);
  }
  send(recorded, service);
  EXPECT_EQ(core_.open_rooms(), 0u);
  EXPECT_EQ(events_.opened.size(), 1u);
  // The room service's own requests still go through.
  EXPECT_EQ(send_control(ControlOp::open_room, kRoom + 2, service).action, Action::reply);
  EXPECT_EQ(core_.open_rooms(), 1u);
}

// Once a key is set, loopback gives no exemption. Stamps 29 s behind and 30 s ahead pass; 31 s
// either way is refused. The rows can share one room because opening it again is acknowledged.
TEST_F(KeyedRelayCoreTest, ControlNeedsAValidMacAndAFreshTime) {
  const SocketAddress remote = SocketAddress::ipv4(192, 0, 2, 50, 9000);
  struct Case {
    const char* name;
    std::int64_t clock_offset_us;
    ControlKey key;
    SocketAddress from;
    bool accepted;
  };
  const Case cases[] = {
      {"signed, remote", 0, key_, remote, true},
      {"signed, 29 s behind", -29 * static_cast<std::int64_t>(kSecond), key_, remote, true},
      {"signed, 30 s ahead", 30 * static_cast<std::int64_t>(kSecond), key_, remote, true},
      {"signed, 31 s behind", -31 * static_cast<std::int64_t>(kSecond), key_, remote, false},
      {"signed, 31 s ahead", 31 * static_cast<std::int64_t>(kSecond), key_, remote, false},
      {"other key", 0, test_key(0x62), remote, false},
      {"unsigned, remote", 0, ControlKey{}, remote, false},
      {"unsigned, loopback", 0, ControlKey{}, loopback_, false},
  };
  for (const Case& c : cases) {
    const Decision decision = send_signed(c.clock_offset_us, c.key, c.from);
    EXPECT_EQ(decision.action == Action::reply, c.accepted) << c.name;
    if (c.accepted) {
      // The ack is signed too: it verifies with the key and not without it.
      EXPECT_TRUE(verify_control_ack(decision.payload, last_request_, key_)) << c.name;
      EXPECT_FALSE(verify_control_ack(decision.payload, last_request_, test_key(0x62)));
    }
  }
  EXPECT_EQ(core_.counters().control_accepted, 3u);
  EXPECT_EQ(core_.counters().control_rejected, 5u);
}

// Asking does not make the sender a member, and a room that is not open gets no answer.
TEST_F(RelayCoreTest, AddressRequestIsAnsweredWithTheSendersAddressForOpenRoomsOnly) {
  open(kRoom);
  const Bytes request = bytes_of(protocol::build_address_request(kRoom));
  // Not a member yet: a member whose mapping changed asks before it can prove anything.
  for (const SocketAddress& from : {c_, ipv6({0x20, 0x01, 0x0d, 0xb8, 1}, 40000)}) {
    const Decision decision = send(request, from);
    ASSERT_EQ(decision.action, Action::reply);
    EXPECT_EQ(decision.destination, from);
    EXPECT_LT(decision.payload.size(), request.size());  // never an amplifier
    const auto delivered = protocol::classify_delivered(decision.payload);
    ASSERT_EQ(delivered.type, protocol::Delivered::Type::address_answer);
    EXPECT_EQ(delivered.seen, from);
  }
  EXPECT_EQ(send(bytes_of(protocol::build_address_request(kRoom + 1)), c_).action, Action::drop);
  EXPECT_EQ(core_.counters().unknown_room, 1u);
  EXPECT_EQ(core_.counters().address_answers, 2u);
  EXPECT_EQ(core_.members(), 0u);
}

// Without a control key there is nothing to derive a room key from, so c_ is treated as after a
// plain join and counts as a third member.
TEST_F(RelayCoreTest, ProvenJoinWithoutAControlKeyIsAPlainJoin) {
  open(kRoom);
  const protocol::RoomKey room_key{};
  join(kRoom, a_);
  join(kRoom, b_);
  send(bytes_of(protocol::build_proven_join(kRoom, now_.wall_us, c_, room_key)), c_);
  EXPECT_EQ(core_.counters().third_member, 1u);
  EXPECT_TRUE(ping_reaches(a_, b_));
}

class ProvenJoinTest : public KeyedRelayCoreTest {
 protected:
  // The open is checked in a method of its own because gtest's ASSERT macros return from the
  // function, which a constructor does not allow.
  ProvenJoinTest() {
    open_signed();
    join(kRoom, a_);
    join(kRoom, b_);
  }
  void open_signed() { ASSERT_EQ(send_signed(0, key_, c_).action, Action::reply); }
  // The proof covers the room, a time and the address the sender is seen at, under a key derived
  // from the control key and a room number. Another key_room gives a well-formed proof made with
  // the wrong room's key.
  Bytes proven(const SocketAddress& seen, std::int64_t clock_offset_us = 0,
               std::uint32_t key_room = kRoom) const {
    return bytes_of(protocol::build_proven_join(
        kRoom, now_.wall_us + static_cast<std::uint64_t>(clock_offset_us), seen,
        protocol::derive_room_key(key_.bytes(), key_room)));
  }
  const SocketAddress moved_ = SocketAddress::ipv4(198, 51, 100, 1, 61000);
};

// The proof does not say which member moved; the quiet one gives up its place. b_ pings at 1.0 s
// while a_ last sent at 0, so at 1.1 s the new address replaces a_.
TEST_F(ProvenJoinTest, NewAddressTakesTheQuietMembersPlaceAtOnce) {
  // a's router gave it a new port: b goes on sending, a's old address falls silent.
  advance(kSecond);
  ASSERT_TRUE(ping_reaches(b_, a_));
  advance(kSecond / 10);
  send(proven(moved_), moved_);
  EXPECT_EQ(core_.counters().moved_members, 1u);
  EXPECT_TRUE(ping_reaches(b_, moved_));
  EXPECT_TRUE(ping_reaches(moved_, b_));
  EXPECT_FALSE(ping_reaches(a_, b_));  // the old address is nobody now
  EXPECT_EQ(core_.members(), 2u);
  // Moving back (a Wi-Fi change undone) works the same way.
  advance(kSecond / 10);
  // b_ has to be heard after moved_, which last sent at 1.1 s, so that moved_ is the quiet one
  // this time. The next proof is also stamped later than the first.
  ASSERT_TRUE(ping_reaches(b_, moved_));
  advance(kSecond / 10);
  send(proven(a_), a_);
  EXPECT_TRUE(ping_reaches(b_, a_));
}

// Four rows carry a proof that fails on its MAC, its room key, the sender's address or its age.
// The plain join carries none and counts as third_member.
TEST_F(ProvenJoinTest, WhatCannotProveMembershipGainsNothing) {
  const Bytes recorded = proven(moved_);
  Bytes forged = recorded;
  forged.back() ^= 1;
  struct Case {
    const char* name;
    Bytes datagram;
    SocketAddress from;
  };
  const Case cases[] = {
      {"wrong MAC", forged, moved_},
      {"another room's key", proven(moved_, 0, kRoom + 1), moved_},
      {"a copy sent from elsewhere", recorded, c_},
      {"31 s old", proven(moved_, -31 * static_cast<std::int64_t>(kSecond)), moved_},
      {"plain join", bytes_of(protocol::build_join(kRoom)), moved_},
  };
  for (const Case& c : cases) {
    send(c.datagram, c.from);
    EXPECT_TRUE(ping_reaches(a_, b_)) << c.name;
    EXPECT_TRUE(ping_reaches(b_, a_)) << c.name;
  }
  EXPECT_EQ(core_.counters().proof_rejected, 4u);
  EXPECT_EQ(core_.counters().third_member, 1u);
  EXPECT_EQ(core_.counters().moved_members, 0u);
  // Replaying an older proof after a newer one moved the member does not move it back.
  const Bytes older = proven(a_, -kSecond);
  send(proven(moved_), moved_);
  ASSERT_TRUE(ping_reaches(b_, moved_));
  send(older, a_);
  EXPECT_TRUE(ping_reaches(b_, moved_));
  EXPECT_EQ(core_.counters().proof_rejected, 5u);
}

}  // namespace
}  // namespace talvora::relay
