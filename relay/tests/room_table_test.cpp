/*
 * Checks three containers of limited size: a room table against a std::set, a per-host limiter
 * under a flood of other hosts, and a nonce store against the tail of the sequence it was fed. The
 * tests share no state. The random engines have fixed seeds, so a failing step or nonce comes up
 * again on the next run.
 */
#include "room_table.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "nonce_memory.h"
#include "source_limiter.h"

namespace talvora::relay {
namespace {

// Random opens and closes against a reference set, in a small table so that probe chains wrap
// around the end and deletions have to shift entries back.
TEST(RoomTable, AgreesWithAReferenceSetUnderChurn) {
  RoomTable table(12, 7);
  std::set<std::uint32_t> reference;
  std::mt19937 random(3);
  for (int step = 0; step < 200'000; ++step) {
    // Forty ids compete for 12 places, so the table is often full and the refusal of an insert is
    // exercised as well.
    const std::uint32_t id = random() % 40;
    const bool present = reference.count(id) != 0;
    ASSERT_EQ(table.find(id) != nullptr, present) << step;
    if (present && random() % 2 == 0) {
      ASSERT_TRUE(table.erase(id));
      reference.erase(id);
    } else if (!present) {
      Room* room = table.insert(id, step);
      // The reference is compared before the id joins it: the 12th insert sees 11 entries and must
      // succeed, the next one sees 12 and must return null.
      ASSERT_EQ(room != nullptr, reference.size() < 12) << step;
      if (room != nullptr) reference.insert(id);
    }
    ASSERT_EQ(table.size(), reference.size());
  }
  // Counting the visits catches an entry reported twice, which the lookup in the set alone would
  // let pass.
  std::size_t visited = 0;
  table.for_each([&](const Room& room) {
    EXPECT_EQ(reference.count(room.id), 1u);
    ++visited;
  });
  EXPECT_EQ(visited, reference.size());
  EXPECT_FALSE(table.erase(1000));
}

TEST(SourceLimiter, FloodOfSpoofedSourcesDoesNotFreeABlockedOne) {
  SourceLimiter limiter(SourceLimiter::Key::host, 1024, 10, 1, 9);
  const SocketAddress attacker = SocketAddress::ipv4(192, 0, 2, 1, 1);
  const std::uint64_t now = 1'000'000'000;
  for (int i = 0; i < 10; ++i) limiter.charge(attacker, now);
  ASSERT_TRUE(limiter.blocked(attacker, now));
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    limiter.charge(
        SocketAddress::ipv4(10, static_cast<std::uint8_t>(i >> 16),
                            static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1),
        now);
  }
  EXPECT_TRUE(limiter.blocked(attacker, now));
  // However long the flood, the block ends one interval after it.
  for (int i = 0; i < 10'000; ++i) limiter.charge(attacker, now);
  EXPECT_TRUE(limiter.blocked(attacker, now + 1'000'000));
  EXPECT_FALSE(limiter.blocked(attacker, now + 1'100'000));
}

TEST(NonceMemory, KeepsTheNewestNoncesAndRaisesTheFloorForTheRest) {
  constexpr std::size_t kCapacity = 64;
  NonceMemory memory(kCapacity, 3);
  std::mt19937_64 random(5);
  std::vector<std::uint64_t> nonces;
  for (std::uint64_t time = 1; time <= 10'000; ++time) {
    nonces.push_back(random() % 5000);  // collisions of hash chains and repeated values
    memory.remember(nonces.back(), time);
    if (time <= kCapacity) {
      EXPECT_FALSE(memory.below_floor(1));
    }
  }
  // A value drawn early and again among the last 64 still counts as held, since only the set of
  // the newest values matters.
  const std::set<std::uint64_t> newest(nonces.end() - kCapacity, nonces.end());
  for (std::uint64_t nonce = 0; nonce < 5000; ++nonce) {
    EXPECT_EQ(memory.contains(nonce), newest.count(nonce) == 1) << nonce;
  }
  // With 64 places the times 9937 to 10000 are still held, so the floor lies exactly between 9936
  // and 9937.
  EXPECT_TRUE(memory.below_floor(10'000 - kCapacity));
  EXPECT_FALSE(memory.below_floor(10'000 - kCapacity + 1));
}

}  // namespace
}  // namespace talvora::relay
