/*
 * Tests the control datagrams that open and close rooms, their acks, and the key that signs them.
 * Most datagrams are both built and checked by the code under test, so the layout test is the one
 * that holds the format to bytes written out by hand. The rejection tests start from something
 * valid and change one property at a time. The key file tests go through a real file in the
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "relay_control.h"

namespace talvora::relay {
namespace {

// Uses the shortest secret allowed; two fill values give two different keys.
ControlKey make_key(std::uint8_t fill) {
  std::vector<std::uint8_t> secret(ControlKey::kMinSize, fill);
  return ControlKey::from_bytes(secret).value();
}

TEST(ControlMessage, LayoutIsByteExact) {
  // The bytes within each number differ, so a swapped order would show: room 0x04030201 must
  // appear as 01 02 03 04, lowest byte first.
  const ControlMessage message{ControlOp::open_room, 0x04030201, 0x1122334455667788, 0x0102};
  const ControlDatagram datagram = build_control_datagram(message, ControlKey{});
  const std::vector<std::uint8_t> expected_head = {
      'T',  'L',  'V',  'C',  1,    0x01, 0x01, 0x02, 0x03, 0x04, 0x88, 0x77, 0x66,
      0x55, 0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 0,    0,    0,    0,    0,    0};
  // 26 bytes of header and 32 of MAC. The header is magic at 0, version at 4, op at 5, room at 6,
  // time at 10 and nonce at 18.
  ASSERT_EQ(datagram.size(), 58u);
  EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin(), datagram.begin() + 26), expected_head);
  // Without a key the MAC is all zero.
  for (std::size_t i = 26; i < 58; ++i) EXPECT_EQ(datagram[i], 0) << i;
  auto parsed = parse_control_datagram(datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->op, ControlOp::open_room);
  EXPECT_EQ(parsed->room, 0x04030201u);
  EXPECT_EQ(parsed->time_us, 0x1122334455667788u);
  EXPECT_EQ(parsed->nonce, 0x0102u);
}

TEST(ControlMessage, ParseRejectsBadLayout) {
  const ControlDatagram good =
      build_control_datagram({ControlOp::close_room, 9, 1, 2}, ControlKey{});
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  // Each case overwrites one byte of a datagram that parses, so the refusal can come only from
  // that byte.
  const Case cases[] = {{"magic", 3, 'X'}, {"version", 4, 2},    {"op 0", 5, 0},
                        {"op 3", 5, 3},    {"op 0x80", 5, 0x80}, {"op 0x83", 5, 0x83}};
  for (const auto& c : cases) {
    ControlDatagram bad = good;
    bad[c.offset] = c.value;
    EXPECT_FALSE(parse_control_datagram(bad)) << c.name;
  }
  // The length must be exactly 58: one byte less and one byte more are both refused.
  EXPECT_FALSE(parse_control_datagram(std::span(good.data(), 57)));
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_FALSE(parse_control_datagram(longer));
  // Shows that the datagram the cases started from was valid, so they did not fail for another
  // reason.
  EXPECT_TRUE(parse_control_datagram(good));
}

TEST(ControlMessage, MacDetectsTamperingAndWrongKey) {
  const ControlKey key = make_key(0x5A);
  const ControlDatagram signed_datagram =
      build_control_datagram({ControlOp::open_room, 77, 1000, 42}, key);
  EXPECT_TRUE(control_mac_valid(signed_datagram, key));
  EXPECT_FALSE(control_mac_valid(signed_datagram, make_key(0x5B)));
  // The first byte of the magic, the room and the time, the last byte of the nonce, then the first
  // and last byte of the MAC: both edges of the signed part and of the MAC itself.
  for (std::size_t offset : {std::size_t{0}, std::size_t{6}, std::size_t{10}, std::size_t{25},
                             std::size_t{26}, std::size_t{57}}) {
    ControlDatagram tampered = signed_datagram;
    tampered[offset] ^= 0x01;
    EXPECT_FALSE(control_mac_valid(tampered, key)) << "byte " << offset;
  }
  // An unsigned datagram does not pass a keyed check.
  EXPECT_FALSE(control_mac_valid(
      build_control_datagram({ControlOp::open_room, 77, 1000, 42}, ControlKey{}), key));
}

TEST(ControlMessage, LongKeysAreHmacKeysNotTruncated) {
  std::vector<std::uint8_t> long_secret(64, 0x11);
  const ControlKey long_key = ControlKey::from_bytes(long_secret).value();
  // Only the last of the 64 bytes differs. If a key were cut to its first 32 bytes, both secrets
  // would give the same MAC and the last check below would fail.
  long_secret[63] = 0x12;
  const ControlKey other_tail = ControlKey::from_bytes(long_secret).value();
  const ControlDatagram datagram =
      build_control_datagram({ControlOp::open_room, 1, 2, 3}, long_key);
  EXPECT_TRUE(control_mac_valid(datagram, long_key));
  EXPECT_FALSE(control_mac_valid(datagram, other_tail));
}

TEST(ControlMessage, VerifyAck) {
  const ControlKey key = make_key(0x33);
  const ControlRequest request = build_control_request(ControlOp::open_room, 5, key, 123);
  const ControlMessage& sent = request.message;
  // The ack's time is 999 while the request's is 123, so the accepted case also shows that the two
  // times need not match.
  auto ack = [&](ControlOp op, std::uint32_t room, std::uint64_t nonce, const ControlKey& with) {
    return build_control_datagram({op, room, 999, nonce}, with);
  };
  EXPECT_TRUE(verify_control_ack(ack(ControlOp::open_ack, 5, sent.nonce, key), sent, key));
  struct Case {
    const char* name;
    ControlDatagram reply;
  };
  // Each reply differs from the accepted ack in one respect: op, room, nonce or key.
  const Case rejected[] = {
      {"close ack for an open", ack(ControlOp::close_ack, 5, sent.nonce, key)},
      {"request echoed back", ack(ControlOp::open_room, 5, sent.nonce, key)},
      {"other room", ack(ControlOp::open_ack, 6, sent.nonce, key)},
      {"other nonce", ack(ControlOp::open_ack, 5, sent.nonce + 1, key)},
      {"wrong key", ack(ControlOp::open_ack, 5, sent.nonce, make_key(0x34))},
      {"unsigned", ack(ControlOp::open_ack, 5, sent.nonce, ControlKey{})},
  };
  for (const auto& c : rejected) EXPECT_FALSE(verify_control_ack(c.reply, sent, key)) << c.name;
  // The first 20 bytes of the request stand for a reply too short to parse.
  EXPECT_FALSE(verify_control_ack(std::span(request.datagram.data(), 20), sent, key));
}

TEST(ControlMessage, RequestsCarryFreshNonces) {
  // Op, room, key and time are the same in both calls, so the nonce is all that can tell the two
  // requests apart.
  const auto first = build_control_request(ControlOp::close_room, 1, ControlKey{}, 1);
  const auto second = build_control_request(ControlOp::close_room, 1, ControlKey{}, 1);
  EXPECT_NE(first.message.nonce, second.message.nonce);
  EXPECT_EQ(ack_op_for(ControlOp::open_room), ControlOp::open_ack);
  EXPECT_EQ(ack_op_for(ControlOp::close_room), ControlOp::close_ack);
}

// The process id in the file name keeps test processes running at the same time from sharing a
// file. Removing a file that is already gone is no error, so a test may delete it itself.
class ControlKeyFile : public ::testing::Test {
 protected:
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("relay_control_key_" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the content is on file before load
  // reads it.
  void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  void TearDown() override { std::filesystem::remove(path_); }
};

TEST_F(ControlKeyFile, LoadsAndTrimsTrailingNewline) {
  // 40 bytes are above the minimum of 32; the file holds 41 with the newline, and exactly 40 must
  // come back.
  const std::string secret(40, 'k');
  write(secret + "\n");
  auto key = ControlKey::load(path_.string());
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(std::string(key->bytes().begin(), key->bytes().end()), secret);
}

TEST_F(ControlKeyFile, RejectsShortMissingAndHugeWithoutLeakingContent) {
  // 18 characters without the newline, so too short. The error must state the minimum but not
  // quote the secret, since messages may end up in logs.
  write("short-secret-value\n");
  auto short_key = ControlKey::load(path_.string());
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message.find("short-secret-value"), std::string::npos);
  EXPECT_NE(short_key.error().message.find("at least 32"), std::string::npos);

  // One byte over the largest size accepted.
  write(std::string(ControlKey::kMaxSize + 1, 'x'));
  EXPECT_FALSE(ControlKey::load(path_.string()));

  std::filesystem::remove(path_);
  auto missing = ControlKey::load(path_.string());
  ASSERT_FALSE(missing);
  // The path is not secret, and the operator needs it to find the mistake.
  EXPECT_NE(missing.error().message.find(path_.string()), std::string::npos);
}

}  // namespace
}  // namespace talvora::relay
