/*
 * Writes and reads the link's datagrams at fixed offsets, with integers little-endian whatever the
 * machine. Datagrams for the relay start with a header of magic, kind and room, and
 * parse_relay_datagram checks that header and the form of the body behind it. classify_delivered
 * takes bytes without the header and tells them apart by length or by a marker byte. Parsed
 * results point into the input instead of copying payloads, so the received buffer has to outlive
 * them.
 */
#include "protocol.h"

#include <algorithm>
#include <chrono>

namespace talvora::protocol {

// The low byte goes first, so 0x1234 is stored as 34 12.
void store_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void store_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void store_u64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t load_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t load_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  // Goes from the highest byte down, shifting what it has: 78 56 34 12 becomes 0x12, 0x1234,
  // 0x123456 and then 0x12345678. Reading single bytes also means `at` needs no alignment.
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::uint64_t load_u64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::uint64_t wall_clock_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which the cast would turn into a huge
  // time; it becomes 0 instead.
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

namespace {

// Fills nine bytes: the magic in 0 to 3, the kind in 4 and the room in 5 to 8.
// parse_relay_datagram and the proven join use the same literal offsets, so the layout cannot
// change here alone.
void write_relay_header(std::uint8_t* out, Kind kind, std::uint32_t room) {
  for (std::size_t i = 0; i < kMagic.size(); ++i) out[i] = kMagic[i];
  out[4] = static_cast<std::uint8_t>(kind);
  store_u32(out + 5, room);
}

}  // namespace

std::array<std::uint8_t, kJoinSize> build_join(std::uint32_t room) {
  std::array<std::uint8_t, kJoinSize> out{};
  write_relay_header(out.data(), Kind::join, room);
  return out;
}

std::array<std::uint8_t, kLeaveSize> build_leave(std::uint32_t room) {
  std::array<std::uint8_t, kLeaveSize> out{};
  write_relay_header(out.data(), Kind::leave, room);
  return out;
}

std::array<std::uint8_t, kPingSize> build_ping(std::uint32_t room, std::uint64_t send_time_us) {
  std::array<std::uint8_t, kPingSize> out{};
  write_relay_header(out.data(), Kind::ping, room);
  store_u64(out.data() + kRelayHeaderSize, send_time_us);
  return out;
}

// With its own time echoed and the answerer's two times, the ping's sender can take the holding
// time out of the round trip: sent at 1000, received at 5000, answered at 5200 and back at 2400
// gives 1400 - 200 = 1200, even though the two clocks disagree.
std::array<std::uint8_t, kPongSize> build_pong(std::uint32_t room, std::uint64_t echoed_time_us,
                                               std::uint64_t receive_time_us,
                                               std::uint64_t send_time_us) {
  std::array<std::uint8_t, kPongSize> out{};
  write_relay_header(out.data(), Kind::pong, room);
  store_u64(out.data() + kRelayHeaderSize, echoed_time_us);
  store_u64(out.data() + kRelayHeaderSize + 8, receive_time_us);
  store_u64(out.data() + kRelayHeaderSize + 16, send_time_us);
  return out;
}

// Audio is assembled in the caller's buffer: this header, then write_audio_header, then the
// payload.
void write_audio_relay_header(std::uint8_t* out, std::uint32_t room) {
  write_relay_header(out, Kind::audio, room);
}

// Writes 16 bytes: marker, header size, sequence at 2, capture time at 6 and payload length at 14.
// parse_audio_header refuses a header whose size byte differs.
void write_audio_header(std::uint8_t* out, std::uint32_t seq, std::uint64_t capture_time_us,
                        std::uint16_t payload_len) {
  out[0] = kAudioMarker;
  out[1] = kAudioHeaderSizeByte;
  store_u32(out + 2, seq);
  store_u64(out + 6, capture_time_us);
  store_u16(out + 14, payload_len);
}

void write_wire_address(std::uint8_t* out, const SocketAddress& address) {
  out[0] = address.is_v6 ? 6 : 4;
  store_u16(out + 1, address.port);
  std::copy(address.address.begin(), address.address.end(), out + 3);
  // The record is 19 bytes for either family. An IPv4 address uses the first four address bytes,
  // and the other twelve are cleared so that leftovers in the array are not sent.
  if (!address.is_v6) std::fill(out + 7, out + 19, std::uint8_t{0});
}

// Reads up to 19 bytes without knowing the buffer's length, so the caller must have checked it. A
// family byte other than 4 or 6 gives no address, and the filler after an IPv4 address is ignored.
std::optional<SocketAddress> read_wire_address(const std::uint8_t* at) {
  if (at[0] != 4 && at[0] != 6) return std::nullopt;
  SocketAddress address;
  address.is_v6 = at[0] == 6;
  address.port = load_u16(at + 1);
  std::copy(at + 3, at + (address.is_v6 ? 19 : 7), address.address.begin());
  return address;
}

std::array<std::uint8_t, kAddressRequestSize> build_address_request(std::uint32_t room) {
  std::array<std::uint8_t, kAddressRequestSize> out{};
  write_relay_header(out.data(), Kind::address_request, room);
  return out;
}

// Unlike the requests, the answer carries no relay header: its marker is the first byte, where
// classify_delivered looks for it.
std::array<std::uint8_t, kAddressAnswerSize> build_address_answer(const SocketAddress& seen) {
  std::array<std::uint8_t, kAddressAnswerSize> out{};
  out[0] = kAddressAnswerMarker;
  write_wire_address(out.data() + 1, seen);
  return out;
}

// Returns the number of bytes written, or 0 with `out` untouched when the list is empty or too
// long. `out` must hold the relay header, two bytes and one wire address per entry.
std::size_t write_candidates(std::uint8_t* out, std::uint32_t room,
                             std::span<const SocketAddress> addresses) {
  if (addresses.empty() || addresses.size() > kMaxCandidates) return 0;
  write_relay_header(out, Kind::candidates, room);
  out[kRelayHeaderSize] = kCandidatesMarker;
  out[kRelayHeaderSize + 1] = static_cast<std::uint8_t>(addresses.size());
  std::uint8_t* at = out + kRelayHeaderSize + 2;
  for (const SocketAddress& address : addresses) {
    write_wire_address(at, address);
    at += kWireAddressSize;
  }
  return static_cast<std::size_t>(at - out);
}

namespace {

// The size must match the count exactly, which keeps the address loop in classify_delivered inside
// the body. Family bytes are not looked at here, so reading an address can still fail afterwards.
bool candidates_body_valid(std::span<const std::uint8_t> body) {
  if (body.size() < 2 || body[0] != kCandidatesMarker) return false;
  const std::size_t count = body[1];
  return count >= 1 && count <= kMaxCandidates && body.size() == 2 + count * kWireAddressSize;
}

}  // namespace

std::optional<std::uint64_t> parse_ping_body(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPingBodySize) return std::nullopt;
  return load_u64(bytes.data());
}

std::optional<PongBody> parse_pong_body(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPongBodySize) return std::nullopt;
  return PongBody{load_u64(bytes.data()), load_u64(bytes.data() + 8), load_u64(bytes.data() + 16)};
}

std::optional<AudioHeader> parse_audio_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kAudioHeaderSize || bytes[0] != kAudioMarker ||
      bytes[1] != kAudioHeaderSizeByte) {
    return std::nullopt;
  }
  return AudioHeader{load_u32(bytes.data() + 2), load_u64(bytes.data() + 6),
                     load_u16(bytes.data() + 14)};
}

// Ping and pong bodies carry no marker, so their exact lengths are tested before any first byte is
// looked at. Input that fits no kind returns with `type` as Delivered initialises it.
Delivered classify_delivered(std::span<const std::uint8_t> bytes) {
  Delivered result;
  if (auto pong = parse_pong_body(bytes)) {
    result.type = Delivered::Type::pong;
    result.pong = *pong;
    return result;
  }
  if (auto ping = parse_ping_body(bytes)) {
    result.type = Delivered::Type::ping;
    result.ping_send_time_us = *ping;
    return result;
  }
  if (bytes.empty()) return result;
  if (bytes[0] == kAddressAnswerMarker) {
    if (bytes.size() != kAddressAnswerSize) return result;
    const auto seen = read_wire_address(bytes.data() + 1);
    if (!seen) return result;
    result.type = Delivered::Type::address_answer;
    result.seen = *seen;
    return result;
  }
  if (bytes[0] == kCandidatesMarker) {
    if (!candidates_body_valid(bytes)) return result;
    for (std::size_t i = 0; i < bytes[1]; ++i) {
      const auto address = read_wire_address(bytes.data() + 2 + i * kWireAddressSize);
      // One unreadable address rejects the whole list: the type and count are set only after the
      // loop, so entries already copied are not announced.
      if (!address) return result;
      result.candidates[i] = *address;
    }
    result.type = Delivered::Type::candidates;
    result.candidate_count = bytes[1];
    return result;
  }
  if (bytes[0] == kProbeMarker) {
    if (bytes.size() != kProbeSize) return result;
    result.type = Delivered::Type::probe;
    // Only marker and size are checked at this point. The full bytes are passed on because
    // verify_probe needs them, with the room key, to check the MAC.
    result.probe = bytes;
    return result;
  }
  auto header = parse_audio_header(bytes);
  // The payload may be shorter than what follows the header: 100 bytes with a payload_len of 80
  // give an 80-byte opus span. parse_relay_datagram is stricter and wants an exact fit.
  if (!header || bytes.size() < kAudioHeaderSize + header->payload_len) return result;
  result.type = Delivered::Type::audio;
  result.audio = *header;
  result.opus = bytes.subspan(kAudioHeaderSize, header->payload_len);
  return result;
}

// `fault` may be null; it is written only on refusal and keeps its old value on success.
std::optional<RelayDatagram> parse_relay_datagram(std::span<const std::uint8_t> bytes,
                                                  RelayDatagramFault* fault) {
  auto refuse = [fault](RelayDatagramFault why) -> std::optional<RelayDatagram> {
    if (fault != nullptr) *fault = why;
    return std::nullopt;
  };
  // The magic is tested before the header size, so three bytes count as bad_magic, while six bytes
  // that begin with the magic count as bad_size.
  if (bytes.size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return refuse(RelayDatagramFault::bad_magic);
  }
  if (bytes.size() < kRelayHeaderSize || bytes.size() > kMaxDatagram) {
    return refuse(RelayDatagramFault::bad_size);
  }
  RelayDatagram datagram;
  datagram.room = load_u32(bytes.data() + 5);
  datagram.body = bytes.subspan(kRelayHeaderSize);
  const std::size_t body_size = datagram.body.size();
  // Switches on the raw byte so that an unknown value reaches the default; it is cast to Kind only
  // after a case has accepted it.
  switch (bytes[4]) {
    case static_cast<std::uint8_t>(Kind::join):
    case static_cast<std::uint8_t>(Kind::leave):
      if (body_size != 0) return refuse(RelayDatagramFault::bad_size);
      break;
    case static_cast<std::uint8_t>(Kind::ping):
      if (body_size != kPingBodySize) return refuse(RelayDatagramFault::bad_size);
      break;
    case static_cast<std::uint8_t>(Kind::pong):
      if (body_size != kPongBodySize) return refuse(RelayDatagramFault::bad_size);
      break;
    case static_cast<std::uint8_t>(Kind::address_request):
      if (body_size != kAddressRequestBodySize) return refuse(RelayDatagramFault::bad_size);
      break;
    case static_cast<std::uint8_t>(Kind::candidates):
      if (!candidates_body_valid(datagram.body)) return refuse(RelayDatagramFault::bad_size);
      break;
    case static_cast<std::uint8_t>(Kind::proven_join):
      // Length is the only test here; the MAC is left to verify_proven_join, which has the key.
      if (body_size != kProvenJoinBodySize) return refuse(RelayDatagramFault::bad_size);
      break;
    case static_cast<std::uint8_t>(Kind::audio): {
      auto header = parse_audio_header(datagram.body);
      // The payload must be at least one byte, at most kMaxOpusPacket, and fill the body exactly:
      // with 80 bytes behind the header, a payload_len of 79 or 81 is refused.
      if (!header || header->payload_len < 1 || header->payload_len > kMaxOpusPacket ||
          body_size != kAudioHeaderSize + header->payload_len) {
        return refuse(RelayDatagramFault::bad_size);
      }
      break;
    }
    default:
      return refuse(RelayDatagramFault::bad_kind);
  }
  datagram.kind = static_cast<Kind>(bytes[4]);
  return datagram;
}

}  // namespace talvora::protocol
