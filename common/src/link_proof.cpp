/*
 * Proves room membership with HMAC-SHA-256 tags at the end of fixed-layout datagrams.
 * derive_room_key turns a shared secret and a room number into the key, which can also be written
 * as hex text and read back. The build functions write the fields and then tag everything before
 * them to the start; the verify functions check the form first and recompute the tag under the
 * same key before handing out a field. Builder and verifier of one datagram must therefore agree
 * on every offset.
 */
#include "link_proof.h"

#include <sodium.h>

#include <algorithm>

namespace talvora::protocol {

namespace {

constexpr std::array<std::uint8_t, 16> kRoomKeyLabel = {'t', 'a', 'l', 'v', 'o', 'r', 'a', ' ',
                                                        'r', 'o', 'o', 'm', ' ', 'k', 'e', 'y'};
constexpr std::size_t kProbeSignedSize = kProbeSize - crypto_auth_hmacsha256_BYTES;
constexpr std::size_t kProvenJoinSignedSize = kProvenJoinSize - crypto_auth_hmacsha256_BYTES;

// One byte each for marker and type, four for the room and eight each for time, nonce and echo
// make 30; the 32-byte tag follows, so a probe is 62 bytes long.
static_assert(kProbeSignedSize == 30);

// `out` must have room for 32 bytes. The init/update/final calls accept a key of any length, which
// derive_room_key needs for its secret; the one-shot libsodium call takes exactly 32 bytes. The
// state is wiped because it is derived from the key.
void mac(std::span<const std::uint8_t> message, std::span<const std::uint8_t> key,
         std::uint8_t* out) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, message.data(), message.size());
  crypto_auth_hmacsha256_final(&state, out);
  sodium_memzero(&state, sizeof state);
}

// `claimed` must point at 32 readable bytes, which the callers' size checks ensure. sodium_memcmp
// takes the same time wherever the bytes differ, so timing does not show how much of a tag
// matched.
bool mac_matches(std::span<const std::uint8_t> message, const std::uint8_t* claimed,
                 const RoomKey& key) {
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> expected{};
  mac(message, key, expected.data());
  return sodium_memcmp(expected.data(), claimed, expected.size()) == 0;
}

}  // namespace

// The MAC itself is the key, computed over the label and the little-endian room: room 3 appends 03
// 00 00 00. Changing the label or the byte order changes every key, so all who derive one must
// change together.
RoomKey derive_room_key(std::span<const std::uint8_t> secret, std::uint32_t room) {
  std::array<std::uint8_t, kRoomKeyLabel.size() + 4> message{};
  std::copy(kRoomKeyLabel.begin(), kRoomKeyLabel.end(), message.begin());
  store_u32(message.data() + kRoomKeyLabel.size(), room);
  RoomKey key{};
  mac(message, secret, key.data());
  return key;
}

std::array<char, 2 * kRoomKeySize> room_key_hex(const RoomKey& key) {
  std::array<char, 2 * kRoomKeySize + 1> terminated{};  // the library writes a final NUL
  sodium_bin2hex(terminated.data(), terminated.size(), key.data(), key.size());
  std::array<char, 2 * kRoomKeySize> text{};
  std::copy_n(terminated.begin(), text.size(), text.begin());
  return text;
}

std::optional<RoomKey> parse_room_key_hex(std::span<const char> text) {
  if (text.size() != 2 * kRoomKeySize) return std::nullopt;
  RoomKey key{};
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin stops at the first character that is not a hex digit and
  // can still return 0. With a 'g' after ten digits it reports a length of 5, so the length and
  // the end position have to be checked too.
  if (sodium_hex2bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length, &end) !=
          0 ||
      length != key.size() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return key;
}

std::array<std::uint8_t, kProbeSize> build_probe(const Probe& probe, const RoomKey& key) {
  std::array<std::uint8_t, kProbeSize> out{};
  out[0] = kProbeMarker;
  out[1] = static_cast<std::uint8_t>(probe.type);
  store_u32(out.data() + 2, probe.room);
  store_u64(out.data() + 6, probe.time_us);
  store_u64(out.data() + 14, probe.nonce);
  store_u64(out.data() + 22, probe.echoed);
  mac(std::span(out).first(kProbeSignedSize), key, out.data() + kProbeSignedSize);
  return out;
}

std::optional<Probe> verify_probe(std::span<const std::uint8_t> bytes, std::uint32_t room,
                                  const RoomKey& key) {
  // The size comes first because every later offset relies on it. The marker, type and room tests
  // then turn away unsuitable datagrams before the cost of a MAC.
  if (bytes.size() != kProbeSize || bytes[0] != kProbeMarker) return std::nullopt;
  if (bytes[1] < static_cast<std::uint8_t>(ProbeType::probe) ||
      bytes[1] > static_cast<std::uint8_t>(ProbeType::nominate)) {
    return std::nullopt;
  }
  if (load_u32(bytes.data() + 2) != room) return std::nullopt;
  if (!mac_matches(bytes.first(kProbeSignedSize), bytes.data() + kProbeSignedSize, key)) {
    return std::nullopt;
  }
  return Probe{static_cast<ProbeType>(bytes[1]), room, load_u64(bytes.data() + 6),
               load_u64(bytes.data() + 14), load_u64(bytes.data() + 22)};
}

std::array<std::uint8_t, kProvenJoinSize> build_proven_join(std::uint32_t room,
                                                            std::uint64_t time_us,
                                                            const SocketAddress& seen,
                                                            const RoomKey& key) {
  std::array<std::uint8_t, kProvenJoinSize> out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = static_cast<std::uint8_t>(Kind::proven_join);
  store_u32(out.data() + 5, room);
  store_u64(out.data() + kRelayHeaderSize, time_us);
  write_wire_address(out.data() + kRelayHeaderSize + 8, seen);
  mac(std::span(out).first(kProvenJoinSignedSize), key, out.data() + kProvenJoinSignedSize);
  return out;
}

std::optional<ProvenJoin> verify_proven_join(std::span<const std::uint8_t> datagram,
                                             const RoomKey& key) {
  if (datagram.size() != kProvenJoinSize) return std::nullopt;
  // The magic and the room are not compared with expected values here, but both lie in the signed
  // bytes, so altering either after signing makes the MAC fail.
  if (datagram[4] != static_cast<std::uint8_t>(Kind::proven_join)) return std::nullopt;
  const auto seen = read_wire_address(datagram.data() + kRelayHeaderSize + 8);
  if (!seen) return std::nullopt;
  if (!mac_matches(datagram.first(kProvenJoinSignedSize), datagram.data() + kProvenJoinSignedSize,
                   key)) {
    return std::nullopt;
  }
  return ProvenJoin{load_u64(datagram.data() + kRelayHeaderSize), *seen};
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  // sodium_init returns 1 when the library is already initialised, so calling it on each use does
  // no harm.
  if (sodium_init() < 0) return value;  // only when no random source exists at all
  randombytes_buf(&value, sizeof value);
  return value;
}

}  // namespace talvora::protocol
