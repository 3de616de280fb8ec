/*
 * Drives the room store without any sockets: reserving, activating, joining, expiring and removing
 * rooms, the choice of relay, the room limit and the check of typed codes. Calls that depend on
 * time take it as an argument, so deadlines are tested by adding to one fixed start instead of
 * waiting. Random draws come from a scripted source that a test can fill with exact values, or
 * from libsodium where real codes are examined. A room is reserved first and becomes visible to
 * peers and join only once it is activated.
 */
#include "room_store.h"

#include <gtest/gtest.h>

#include <set>

#include "test_support.h"

namespace talvora::rooms {
namespace {

using namespace std::chrono_literals;

class RoomStoreTest : public ::testing::Test {
 protected:
  testing::ScriptedRandom random;
  TimePoint start = TimePoint(1h);

  // Leaves a live room whose creator already counts as a peer, so peers answers 1 straight after
  // it.
  std::string create(RoomStore& store, TimePoint now) {
    auto reservation = store.reserve({});
    EXPECT_TRUE(reservation.ok());
    store.activate(reservation->code, now);
    return reservation->code;
  }
};

TEST_F(RoomStoreTest, CodesAreEightCharactersWithoutLookAlikesAndNumbersNeverZero) {
  SodiumRandomSource sodium;
  RoomStore store(1, {}, sodium);
  // The set drops duplicates, so its final size of 500 proves that no code was handed out twice.
  std::set<std::string> codes;
  for (int index = 0; index < 500; ++index) {
    auto reservation = store.reserve({});
    ASSERT_TRUE(reservation.ok());
    EXPECT_EQ(reservation->code.size(), kCodeLength);
    EXPECT_EQ(reservation->code.find_first_not_of(kCodeDrawAlphabet), std::string::npos);
    // Checked apart from the alphabet, so adding a look-alike to the alphabet constant fails here.
    EXPECT_EQ(reservation->code.find_first_of("01OIL"), std::string::npos) << reservation->code;
    EXPECT_NE(reservation->relay_room.room_id, 0u);
    codes.insert(reservation->code);
  }
  EXPECT_EQ(codes.size(), 500u);
}

TEST_F(RoomStoreTest, CollidingCodesAndNumbersAreDrawnAgain) {
  RoomStore store(1, {}, random);
  // Two reservations drawing the same code "AAAAAAAA" and the same number 42; the second
  // one then gets "BBBBBBBB", and 0 (never handed out) and 42 are skipped for 43.
  random.uniform_values = {0, 0, 0, 0, 0, 0, 0, 0};
  // The store was built before these values were set, so it has to draw from this very object.
  // Eight index draws make a code and one 32-bit draw makes the number.
  random.u32_values = {42};
  auto first = store.reserve({});
  // A clash discards the whole code, hence sixteen draws. The first room is only reserved, yet its
  // code and number already count as taken.
  random.uniform_values = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
  random.u32_values = {42, 0, 43};
  auto second = store.reserve({});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->code, "AAAAAAAA");
  EXPECT_EQ(second->code, "BBBBBBBB");
  EXPECT_EQ(first->relay_room.room_id, 42u);
  EXPECT_EQ(second->relay_room.room_id, 43u);
}

TEST_F(RoomStoreTest, ReservedRoomIsInvisibleUntilActivatedAndCancelGivesItBack) {
  RoomStore store(1, {}, random);
  auto reservation = store.reserve({});
  ASSERT_TRUE(reservation.ok());
  EXPECT_FALSE(store.peers(reservation->code, start));
  EXPECT_EQ(store.join(reservation->code, start).outcome, JoinOutcome::not_found);
  // The relay's load rises at reservation, before activation, so a cancel must lower it again.
  EXPECT_EQ(store.relay_load(0), 1u);
  store.cancel(reservation->code);
  EXPECT_EQ(store.relay_load(0), 0u);
  EXPECT_EQ(store.live_rooms(), 0u);
}

TEST_F(RoomStoreTest, JoinCountsPeersUpToTwo) {
  RoomStore store(1, {}, random);
  const std::string code = create(store, start);
  EXPECT_EQ(store.peers(code, start), 1);
  EXPECT_EQ(store.join(code, start).outcome, JoinOutcome::joined);
  EXPECT_EQ(store.peers(code, start), 2);
  EXPECT_EQ(store.join(code, start).outcome, JoinOutcome::full);
  EXPECT_EQ(store.peers(code, start), 2);
  EXPECT_EQ(store.join("ZZZZZZZZ", start).outcome, JoinOutcome::not_found);
}

TEST_F(RoomStoreTest, UnjoinedRoomEndsAfterFiveMinutesJoinedRoomAfterTwelveHours) {
  RoomStore store(1, {}, random);
  const std::string waiting = create(store, start);
  const std::string joined = create(store, start);
  // Joining at minute four lifts the five-minute deadline. The twelve hours still run from
  // creation, as the room ends at start + 12h and not four minutes later.
  ASSERT_EQ(store.join(joined, start + 4min).outcome, JoinOutcome::joined);

  EXPECT_EQ(store.peers(waiting, start + 5min - 1s), 1);
  EXPECT_TRUE(store.expire(start + 5min - 1s).empty());
  // Past the deadline the room is gone for every caller even before the sweep.
  EXPECT_FALSE(store.peers(waiting, start + 5min));
  EXPECT_EQ(store.join(waiting, start + 5min).outcome, JoinOutcome::not_found);
  // The lookups above hide the overdue room but do not remove it; the sweep still finds it and
  // reports it once.
  EXPECT_EQ(store.expire(start + 5min).size(), 1u);

  EXPECT_EQ(store.peers(joined, start + 12h - 1s), 2);
  EXPECT_EQ(store.expire(start + 12h).size(), 1u);
  EXPECT_FALSE(store.peers(joined, start + 12h));
  EXPECT_EQ(store.live_rooms(), 0u);
  EXPECT_EQ(store.relay_load(0), 0u);
}

TEST_F(RoomStoreTest, RemovedRoomEndsOnceAndIsNotExpiredLater) {
  RoomStore store(1, {}, random);
  const std::string code = create(store, start);
  auto removed = store.remove(code, start);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(store.remove(code, start));
  EXPECT_TRUE(store.expire(start + 13h).empty());
}

TEST_F(RoomStoreTest, RoomsGoToTheLeastLoadedRelayNotSkipped) {
  RoomStore store(3, {}, random);
  std::vector<std::size_t> relays;
  std::vector<std::string> codes;
  for (int index = 0; index < 4; ++index) {
    auto reservation = store.reserve({});
    relays.push_back(reservation->relay_room.relay_index);
    codes.push_back(reservation->code);
    store.activate(reservation->code, start);
  }
  // Ties go to the lowest index, so the fourth room returns to relay 0 and the loads are 2, 1, 1.
  EXPECT_EQ(relays, (std::vector<std::size_t>{0, 1, 2, 0}));
  ASSERT_TRUE(store.remove(codes[1], start));
  // The removal made the loads 2, 0, 1, so relay 1 wins. That brings them to 2, 1, 1, and with
  // relay 1 skipped the next room goes to relay 2.
  EXPECT_EQ(store.reserve({})->relay_room.relay_index, 1u);
  EXPECT_EQ(store.reserve({1})->relay_room.relay_index, 2u);
  EXPECT_FALSE(store.reserve({0, 1, 2}).ok());
}

TEST_F(RoomStoreTest, RoomLimitRefusesNewRoomsUntilOneEnds) {
  RoomLimits limits;
  limits.max_rooms = 2;
  RoomStore store(1, limits, random);
  const std::string first = create(store, start);
  create(store, start);
  EXPECT_FALSE(store.reserve({}).ok());
  store.remove(first, start);
  EXPECT_TRUE(store.reserve({}).ok());
}

TEST(NormalizeCode, AcceptsEightAlphanumericsInEitherCase) {
  EXPECT_EQ(normalize_code("ABCD1234"), "ABCD1234");
  EXPECT_EQ(normalize_code("abcd1234"), "ABCD1234");
  // In UTF-8 the last entry is eight bytes long, because its first letter takes two. It passes a
  // length check and has to fail on its characters.
  for (const char* bad : {"", "ABCD123", "ABCD12345", "ABCD-234", "ABCD 234", "ÄBCD123"}) {
    EXPECT_FALSE(normalize_code(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvora::rooms
