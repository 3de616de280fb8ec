/*
 * Pins the wire format byte by byte and checks how both ends sort what arrives. Builders are
 * compared with literal bytes or fed to the parsers: classify_delivered for what a session
 * receives, parse_relay_datagram for what the relay receives. A delivered body is a relay datagram
 * without its first kRelayHeaderSize bytes, so several tests strip that header to pass from one
 * view to the other.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace talvora::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builders return arrays whose size is part of the type; copying them into vectors lets one table
// hold and compare datagrams of different lengths.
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
  // The values have distinct bytes where order matters: room 0x0A0B0C0D must go out as 0D 0C 0B
  // 0A, which a big-endian writer would fail.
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
  // The audio header follows the relay header directly, so the two writers together fill 9 + 16 =
  // 25 bytes, and the length 160 ends them as A0 00.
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
  // The body keeps the audio header: 185 bytes less the 9 of the relay header leaves 176.
  EXPECT_EQ(parsed->body.size(), 176u);
}

// Takes the claimed payload length apart from the real one, so a test can make the header lie. The
// payload is filler, and the sequence number 9 and capture time 1234 are what the read-back test
// expects.
Bytes delivered_audio(std::uint16_t payload_len, std::size_t actual_payload) {
  Bytes bytes(kAudioHeaderSize + actual_payload, 0x55);
  write_audio_header(bytes.data(), 9, 1234, payload_len);
  return bytes;
}

TEST(ProtocolClassification, DeliveredDatagrams) {
  using Type = Delivered::Type;
  Bytes bad_marker = delivered_audio(4, 4);
  // Spoils the header-size byte and leaves the audio marker intact, so the first byte alone must
  // not be enough to pass for audio.
  bad_marker[1] = 0x11;
  bad_marker.resize(20);
  struct Case {
    const char* name;
    Bytes bytes;
    Type expected;
  };
  // Length is judged before content: all-zero bytes count as a pong at 24 and a ping at 8, and an
  // 8-byte Opus packet behind its 16-byte header also makes 24 and is taken for a pong. For audio
  // the claimed length must fit, so 10 claimed with 9 present is dropped while 10 claimed with 30
  // present is kept.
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
  // Dropping the relay header leaves the 24 bytes that mark a pong; the ping below shrinks from 17
  // to 8 in the same way.
  auto delivered = classify_delivered(std::span(pong).subspan(kRelayHeaderSize));
  ASSERT_EQ(delivered.type, Delivered::Type::pong);
  EXPECT_EQ(delivered.pong.echoed_time_us, 11u);
  EXPECT_EQ(delivered.pong.receive_time_us, 22u);
  EXPECT_EQ(delivered.pong.send_time_us, 33u);

  auto ping = build_ping(1, 4242);
  delivered = classify_delivered(std::span(ping).subspan(kRelayHeaderSize));
  ASSERT_EQ(delivered.type, Delivered::Type::ping);
  EXPECT_EQ(delivered.ping_send_time_us, 4242u);

  // Claims 3 payload bytes but carries 5, so the Opus span must stop at the claimed length. The
  // payload starts at index 16, right after the audio header.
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

// Works on its own copy, so the caller's datagram stays whole; growing pads with zeros.
Bytes resized(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

Bytes candidates(std::size_t count) {
  std::vector<SocketAddress> addresses;
  for (std::size_t i = 0; i < count; ++i) {
    addresses.push_back(SocketAddress::ipv4(10, 0, 0, static_cast<std::uint8_t>(i), 4000));
  }
  Bytes bytes(kRelayHeaderSize + kMaxCandidatesBody);
  bytes.resize(write_candidates(bytes.data(), 5, addresses));
  return bytes;
}

TEST(ProtocolDirectPath, NewDeliveredDatagramsReadBackAndAnOlderReceiverDropsThem) {
  SocketAddress v6;
  v6.is_v6 = true;
  v6.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  v6.port = 65535;
  const auto v4 = SocketAddress::ipv4(203, 0, 113, 9, 1);
  for (const SocketAddress& seen : {v4, v6}) {
    const auto answer = build_address_answer(seen);
    const auto delivered = classify_delivered(answer);
    ASSERT_EQ(delivered.type, Delivered::Type::address_answer);
    EXPECT_EQ(delivered.seen, seen);
  }
  // A full list must fill the buffer exactly, which ties kMaxCandidatesBody to what the writer
  // produces.
  const std::vector<SocketAddress> list(kMaxCandidates, v6);
  Bytes all(kRelayHeaderSize + kMaxCandidatesBody);
  ASSERT_EQ(write_candidates(all.data(), 5, list), all.size());
  // An empty list returns 0, so `all` still holds the datagram that is classified next.
  EXPECT_EQ(write_candidates(all.data(), 5, {}), 0u);
  const auto many = classify_delivered(std::span(all).subspan(kRelayHeaderSize));
  ASSERT_EQ(many.type, Delivered::Type::candidates);
  ASSERT_EQ(many.candidate_count, kMaxCandidates);
  EXPECT_EQ(many.candidates[7], v6);

  // An older receiver takes 8 and 24 bytes for a ping and a pong and anything else with the
  // audio marker for audio: none of the new bodies may look like that, whatever their count.
  std::vector<Bytes> bodies = {bytes_of(build_address_answer(v4)), Bytes(kProbeSize, kProbeMarker)};
  // Candidate bodies are 2 + 19 * count bytes long: 21, 40, 59 and on to 154, which passes over
  // both 8 and 24.
  for (std::size_t count = 1; count <= kMaxCandidates; ++count) {
    const Bytes datagram = candidates(count);
    bodies.emplace_back(datagram.begin() + kRelayHeaderSize, datagram.end());
  }
  for (const Bytes& body : bodies) {
    EXPECT_NE(body.size(), kPingBodySize);
    EXPECT_NE(body.size(), kPongBodySize);
    EXPECT_FALSE(parse_audio_header(body).has_value()) << body.size();
  }

  Bytes bad_family = bytes_of(build_address_answer(v4));
  // Byte 0 is the marker and byte 1 the family, where 5 is neither IPv4 nor IPv6.
  bad_family[1] = 5;
  Bytes wrong_count = candidates(2);
  // The count follows the marker. It now promises three addresses, 59 bytes of body, while two are
  // present in 40.
  wrong_count[kRelayHeaderSize + 1] = 3;
  const Bytes dropped[] = {bad_family, resized(bytes_of(build_address_answer(v4)), 21),
                           Bytes(wrong_count.begin() + kRelayHeaderSize, wrong_count.end()),
                           Bytes(kProbeSize - 1, kProbeMarker)};
  for (const Bytes& bytes : dropped) {
    EXPECT_EQ(classify_delivered(bytes).type, Delivered::Type::dropped) << bytes.size();
  }
}

TEST(ProtocolRelayParsing, RejectsWhatTheRelayMustDrop) {
  auto join = bytes_of(build_join(5));
  Bytes bad_magic = join;
  bad_magic[0] = 'X';
  Bytes unknown_kind = join;
  // One past proven_join, the highest kind defined.
  unknown_kind[4] = 9;
  Bytes join_with_body = join;
  join_with_body.push_back(0);
  Bytes short_ping = bytes_of(build_ping(5, 1));
  short_ping.pop_back();
  // Carries 10 payload bytes under a header that claims 11.
  Bytes audio_mismatch(kRelayHeaderSize + kAudioHeaderSize + 10, 0);
  write_audio_relay_header(audio_mismatch.data(), 5);
  write_audio_header(audio_mismatch.data() + kRelayHeaderSize, 0, 0, 11);
  // The claimed and real lengths agree at zero, yet the relay must refuse it, although a session
  // classifies the same audio body as audio.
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
  // The refusals also fix the order of the checks: three bytes of correct magic are still
  // bad_magic, while five bytes with the whole magic get as far as bad_size.
  const Case cases[] = {
      {"join", join, std::nullopt},
      {"leave", bytes_of(build_leave(5)), std::nullopt},
      {"ping", bytes_of(build_ping(5, 1)), std::nullopt},
      {"pong", bytes_of(build_pong(5, 1, 2, 3)), std::nullopt},
      {"address request", bytes_of(build_address_request(5)), std::nullopt},
      {"address request without padding", resized(bytes_of(build_address_request(5)), 9),
       Fault::bad_size},
      {"candidates", candidates(2), std::nullopt},
      {"candidates cut short", resized(candidates(2), 40), Fault::bad_size},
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
    // Parsing again without the fault pointer must give the same verdict, since the reason is
    // optional.
    EXPECT_EQ(parse_relay_datagram(c.bytes).has_value(), parsed.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace talvora::protocol
