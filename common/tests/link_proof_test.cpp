/*
 * Exercises the room key and the two messages authenticated with it, the probe and the proven
 * join. Each test derives a key from a shared secret and a room number, checks that an intact
 * message reads back, then expects refusal under another room's key and after single-bit changes.
 */
#include "link_proof.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvora::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSecret(32, 0x61);

TEST(RoomKey, DependsOnTheSecretAndTheRoomAndRoundTripsAsHex) {
  // Deriving twice must give the same key, while changing either the room or the secret must
  // change it.
  const RoomKey key = derive_room_key(kSecret, 7);
  EXPECT_EQ(derive_room_key(kSecret, 7), key);
  EXPECT_NE(derive_room_key(kSecret, 8), key);
  EXPECT_NE(derive_room_key(Bytes(32, 0x62), 7), key);

  const auto hex = room_key_hex(key);
  EXPECT_EQ(parse_room_key_hex(hex), key);
  std::string upper(hex.begin(), hex.end());
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(parse_room_key_hex(upper), key);
  // One digit short, one digit long, and the right length of 64 with a character that is not hex.
  const std::string bad[] = {"", std::string(63, 'a'), std::string(65, 'a'),
                             std::string(63, 'a') + "g"};
  for (const std::string& text : bad) EXPECT_FALSE(parse_room_key_hex(text)) << text;
}

TEST(Probe, OnlyAnUntouchedProbeWithTheRoomsKeyVerifies) {
  const RoomKey key = derive_room_key(kSecret, 7);
  const Probe sent{ProbeType::answer, 7, 1'765'000'000'000'000, 0x1122334455667788, 42};
  const auto bytes = build_probe(sent, key);
  EXPECT_EQ(classify_delivered(bytes).type, Delivered::Type::probe);
  const auto got = verify_probe(bytes, 7, key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, ProbeType::answer);
  EXPECT_EQ(got->nonce, sent.nonce);
  EXPECT_EQ(got->echoed, 42u);
  EXPECT_EQ(got->time_us, sent.time_us);

  // The bytes are intact here; first the expected room differs from the one in the probe, then the
  // key belongs to room 8.
  EXPECT_FALSE(verify_probe(bytes, 8, key));
  EXPECT_FALSE(verify_probe(bytes, 7, derive_room_key(kSecret, 8)));
  // Flips the lowest bit of one byte at a time across the whole probe, so no field can change
  // unnoticed.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto changed = bytes;
    changed[i] ^= 0x01;
    EXPECT_FALSE(verify_probe(changed, 7, key)) << "byte " << i;
  }
}

TEST(ProvenJoin, ClaimsTheAddressItWasMadeFor) {
  const RoomKey key = derive_room_key(kSecret, 7);
  const auto seen = SocketAddress::ipv4(198, 51, 100, 1, 61000);
  const auto datagram = build_proven_join(7, 123, seen, key);
  const auto parsed = parse_relay_datagram(datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, Kind::proven_join);
  const auto claim = verify_proven_join(datagram, key);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->seen, seen);
  EXPECT_EQ(claim->time_us, 123u);
  EXPECT_FALSE(verify_proven_join(datagram, derive_room_key(kSecret, 8)));
  // Starts after the four magic bytes, so the flips cover the kind, the room, the sender time, the
  // address and the MAC.
  for (std::size_t i = 4; i < datagram.size(); ++i) {
    auto changed = datagram;
    changed[i] ^= 0x01;
    EXPECT_FALSE(verify_proven_join(changed, key)) << "byte " << i;
  }
}

}  // namespace
}  // namespace talvora::protocol
