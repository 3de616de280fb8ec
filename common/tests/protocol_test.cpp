#include "protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace talvora::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& array) {
  return Bytes(array.begin(), array.end());
}

TEST(ProtocolBuilders, FixedDatagramsAreByteExact) {
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  };
  const Case cases[] = {
      {"join room 1", bytes_of(build_join(1)), {'T', 'L', 'V', 'R', 1, 1, 0, 0, 0}},
      {"leave room 1", bytes_of(build_leave(1)), {'T', 'L', 'V', 'R', 3, 1, 0, 0, 0}},
      {"join max room",
       bytes_of(build_join(4294967295u)),
       {'T', 'L', 'V', 'R', 1, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"ping",
       bytes_of(build_ping(1, 0x0102030405060708ull)),
       {'T', 'L', 'V', 'R', 4, 1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"pong",
       bytes_of(build_pong(0x0A0B0C0D, 1, 2, 0xFFFFFFFFFFFFFFFFull)),
       {'T', 'L', 'V', 'R', 5, 0x0D, 0x0C, 0x0B, 0x0A, 1,    0,    0,    0,    0,    0,    0,   0,
        2,   0,   0,   0,   0, 0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(ProtocolBuilders, AudioDatagramLayout) {
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  write_audio_relay_header(buffer.data(), 7);
  write_audio_header(buffer.data() + kRelayHeaderSize, 0x11223344, 0x0102030405060708ull, 160);
  const Bytes head(buffer.begin(), buffer.begin() + 25);
  const Bytes expected = {'T',  'L',  'V', 'R', 2, 7, 0, 0, 0, 0xB3, 0x10, 0x44, 0x33,
                          0x22, 0x11, 8,   7,   6, 5, 4, 3, 2, 1,    0xA0, 0x00};
  EXPECT_EQ(head, expected);
  // A 160-byte Opus packet makes a 185-byte datagram.
  auto parsed = parse_relay_datagram(std::span(buffer.data(), 25 + 160));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, Kind::audio);
  EXPECT_EQ(parsed->room, 7u);
  EXPECT_EQ(parsed->body.size(), 176u);
}

Bytes delivered_audio(std::uint16_t payload_len, std::size_t actual_payload) {
  Bytes bytes(kAudioHeaderSize + actual_payload, 0x55);
  write_audio_header(bytes.data(), 9, 1234, payload_len);
  return bytes;
}

TEST(ProtocolClassification, DeliveredDatagrams) {
  using Type = Delivered::Type;
  Bytes bad_marker = delivered_audio(4, 4);
  bad_marker[1] = 0x11;
  bad_marker.resize(20);
  struct Case {
    const char* name;
    Bytes bytes;
    Type expected;
  };
  const Case cases[] = {
      {"24 bytes is a pong", Bytes(24, 0), Type::pong},
      {"8 bytes is a ping", Bytes(8, 0), Type::ping},
      {"empty", Bytes{}, Type::dropped},
      {"15 bytes", Bytes(15, 0xB3), Type::dropped},
      {"20 bytes starting B3 11", bad_marker, Type::dropped},
      {"payload longer than datagram", delivered_audio(10, 9), Type::dropped},
      {"exact payload", delivered_audio(10, 10), Type::audio},
      {"trailing bytes ignored", delivered_audio(10, 30), Type::audio},
      {"8-byte Opus packet reads as pong", delivered_audio(8, 8), Type::pong},
      {"zero-length payload", delivered_audio(0, 0), Type::audio},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_delivered(c.bytes).type, c.expected) << c.name;
  }
}

TEST(ProtocolClassification, FieldsAreReadBack) {
  auto pong = build_pong(1, 11, 22, 33);
  auto delivered = classify_delivered(std::span(pong).subspan(kRelayHeaderSize));
  ASSERT_EQ(delivered.type, Delivered::Type::pong);
  EXPECT_EQ(delivered.pong.echoed_time_us, 11u);
  EXPECT_EQ(delivered.pong.receive_time_us, 22u);
  EXPECT_EQ(delivered.pong.send_time_us, 33u);

  auto ping = build_ping(1, 4242);
  delivered = classify_delivered(std::span(ping).subspan(kRelayHeaderSize));
  ASSERT_EQ(delivered.type, Delivered::Type::ping);
  EXPECT_EQ(delivered.ping_send_time_us, 4242u);

  Bytes audio = delivered_audio(3, 5);
  audio[16] = 1;
  audio[17] = 2;
  audio[18] = 3;
  delivered = classify_delivered(audio);
  ASSERT_EQ(delivered.type, Delivered::Type::audio);
  EXPECT_EQ(delivered.audio.seq, 9u);
  EXPECT_EQ(delivered.audio.capture_time_us, 1234u);
  ASSERT_EQ(delivered.opus.size(), 3u);
  EXPECT_EQ(delivered.opus[2], 3);
}

TEST(ProtocolRelayParsing, RejectsWhatTheRelayMustDrop) {
  auto join = bytes_of(build_join(5));
  Bytes bad_magic = join;
  bad_magic[0] = 'X';
  Bytes unknown_kind = join;
  unknown_kind[4] = 6;
  Bytes join_with_body = join;
  join_with_body.push_back(0);
  Bytes short_ping = bytes_of(build_ping(5, 1));
  short_ping.pop_back();
  Bytes audio_mismatch(kRelayHeaderSize + kAudioHeaderSize + 10, 0);
  write_audio_relay_header(audio_mismatch.data(), 5);
  write_audio_header(audio_mismatch.data() + kRelayHeaderSize, 0, 0, 11);
  Bytes audio_empty(kRelayHeaderSize + kAudioHeaderSize, 0);
  write_audio_relay_header(audio_empty.data(), 5);
  write_audio_header(audio_empty.data() + kRelayHeaderSize, 0, 0, 0);
  Bytes oversize(kMaxDatagram + 1, 0);
  write_audio_relay_header(oversize.data(), 5);

  // No fault: accepted.
  using Fault = RelayDatagramFault;
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Fault> fault;
  };
  const Case cases[] = {
      {"join", join, std::nullopt},
      {"leave", bytes_of(build_leave(5)), std::nullopt},
      {"ping", bytes_of(build_ping(5, 1)), std::nullopt},
      {"pong", bytes_of(build_pong(5, 1, 2, 3)), std::nullopt},
      {"bad magic", bad_magic, Fault::bad_magic},
      {"too short for the magic", Bytes{'T', 'L', 'V'}, Fault::bad_magic},
      {"empty", Bytes{}, Fault::bad_magic},
      {"unknown kind", unknown_kind, Fault::bad_kind},
      {"join with a body", join_with_body, Fault::bad_size},
      {"short ping", short_ping, Fault::bad_size},
      {"audio length mismatch", audio_mismatch, Fault::bad_size},
      {"audio without payload", audio_empty, Fault::bad_size},
      {"oversize", oversize, Fault::bad_size},
      {"too short for a header", Bytes{'T', 'L', 'V', 'R', 1}, Fault::bad_size},
  };
  for (const auto& c : cases) {
    Fault fault{};
    const auto parsed = parse_relay_datagram(c.bytes, &fault);
    EXPECT_EQ(parsed.has_value(), !c.fault.has_value()) << c.name;
    if (c.fault) {
      EXPECT_EQ(fault, *c.fault) << c.name;
    }
    EXPECT_EQ(parse_relay_datagram(c.bytes).has_value(), parsed.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace talvora::protocol
