// The link's datagrams: what a session sends to the relay and what the relay delivers back.
// Every multi-byte integer is little-endian; nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "socket_address.h"

namespace talvora::protocol {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'L', 'V', 'R'};

// Kinds 6-8 were added for the direct path. A relay that predates them drops them as bad_kind
// and a session that predates them drops what they carry (see the markers below), so a newer
// session still plays through an older relay, and with an older partner.
enum class Kind : std::uint8_t {
  join = 1,
  audio = 2,
  leave = 3,
  ping = 4,
  pong = 5,
  address_request = 6,  // "which address do you see?": the relay answers with an AddressAnswer
  candidates = 7,       // the sender's candidate addresses, forwarded to the partner like audio
  proven_join = 8,      // a join with the room key's proof: a member's new address takes its place
};

inline constexpr std::size_t kRelayHeaderSize = 9;
inline constexpr std::size_t kAudioHeaderSize = 16;
inline constexpr std::size_t kJoinSize = 9;
inline constexpr std::size_t kLeaveSize = 9;
inline constexpr std::size_t kPingSize = 17;
inline constexpr std::size_t kPongSize = 33;
inline constexpr std::size_t kPingBodySize = 8;
inline constexpr std::size_t kPongBodySize = 24;
inline constexpr std::size_t kMaxOpusPacket = 4000;
inline constexpr std::size_t kMaxDatagram = kRelayHeaderSize + kAudioHeaderSize + kMaxOpusPacket;
inline constexpr std::size_t kMaxDelivered = kAudioHeaderSize + kMaxOpusPacket;
inline constexpr std::uint8_t kAudioMarker = 0xB3;
inline constexpr std::uint8_t kAudioHeaderSizeByte = 0x10;

// Delivered datagrams other than audio, ping and pong start with a marker byte that is not the
// audio marker and are never 8 or 24 bytes long, so an older receiver drops them.
inline constexpr std::uint8_t kAddressAnswerMarker = 0xA7;
inline constexpr std::uint8_t kCandidatesMarker = 0xC7;
inline constexpr std::uint8_t kProbeMarker = 0xD5;
inline constexpr std::size_t kWireAddressSize = 19;  // family (4 or 6), port, 16 address bytes
// The request is padded to the answer's size and more, so the relay never amplifies.
inline constexpr std::size_t kAddressRequestBodySize = 24;
inline constexpr std::size_t kAddressRequestSize = kRelayHeaderSize + kAddressRequestBodySize;
inline constexpr std::size_t kAddressAnswerSize = 1 + kWireAddressSize;
inline constexpr std::size_t kMaxCandidates = 8;
inline constexpr std::size_t kMaxCandidatesBody = 2 + kMaxCandidates * kWireAddressSize;
// Probes and their answers go straight between the sessions (link_proof.h builds and checks them).
inline constexpr std::size_t kProbeSize = 62;
// A proven join: relay header, sender time, the address the relay saw, the room key's MAC.
inline constexpr std::size_t kProvenJoinBodySize = 8 + kWireAddressSize + 32;
inline constexpr std::size_t kProvenJoinSize = kRelayHeaderSize + kProvenJoinBodySize;

// Little-endian field access.
void store_u16(std::uint8_t* at, std::uint16_t value);
void store_u32(std::uint8_t* at, std::uint32_t value);
void store_u64(std::uint8_t* at, std::uint64_t value);
std::uint16_t load_u16(const std::uint8_t* at);
std::uint32_t load_u32(const std::uint8_t* at);
std::uint64_t load_u64(const std::uint8_t* at);

// Microseconds since 1970-01-01 00:00 UTC from the wall clock.
std::uint64_t wall_clock_micros();

// Builders of complete datagrams to the relay.
std::array<std::uint8_t, kJoinSize> build_join(std::uint32_t room);
std::array<std::uint8_t, kLeaveSize> build_leave(std::uint32_t room);
std::array<std::uint8_t, kPingSize> build_ping(std::uint32_t room, std::uint64_t send_time_us);
std::array<std::uint8_t, kPongSize> build_pong(std::uint32_t room, std::uint64_t echoed_time_us,
                                               std::uint64_t receive_time_us,
                                               std::uint64_t send_time_us);

// Writes "TLVR", kind audio and the room at the start of `out` (at least 9 bytes).
void write_audio_relay_header(std::uint8_t* out, std::uint32_t room);
// Writes the 16-byte audio header at `out`; the caller guarantees 16 bytes of room.
void write_audio_header(std::uint8_t* out, std::uint32_t seq, std::uint64_t capture_time_us,
                        std::uint16_t payload_len);

struct PongBody {
  std::uint64_t echoed_time_us = 0;
  std::uint64_t receive_time_us = 0;
  std::uint64_t send_time_us = 0;
};

struct AudioHeader {
  std::uint32_t seq = 0;
  std::uint64_t capture_time_us = 0;
  std::uint16_t payload_len = 0;
};

// Addresses on the wire: family byte (4 or 6), port, 16 address bytes (IPv4 in the first 4).
void write_wire_address(std::uint8_t* out, const SocketAddress& address);
std::optional<SocketAddress> read_wire_address(const std::uint8_t* at);

std::array<std::uint8_t, kAddressRequestSize> build_address_request(std::uint32_t room);
std::array<std::uint8_t, kAddressAnswerSize> build_address_answer(const SocketAddress& seen);

// A candidates datagram to the relay (1 to kMaxCandidates addresses) written at `out`, which holds
// kRelayHeaderSize + kMaxCandidatesBody bytes; its length, or 0 when `addresses` is empty or too
// long.
std::size_t write_candidates(std::uint8_t* out, std::uint32_t room,
                             std::span<const SocketAddress> addresses);

// Parsers of delivered datagrams (what the relay forwards, without its header).
std::optional<std::uint64_t> parse_ping_body(std::span<const std::uint8_t> bytes);
std::optional<PongBody> parse_pong_body(std::span<const std::uint8_t> bytes);
std::optional<AudioHeader> parse_audio_header(std::span<const std::uint8_t> bytes);

// What a delivered datagram is, decided by its length first: 24 bytes is a pong, 8 a ping;
// anything else by its first byte: audio when its header checks out and the payload fits, an
// address answer, candidates or a probe when the length is theirs.
struct Delivered {
  enum class Type { pong, ping, audio, address_answer, candidates, probe, dropped };
  Type type = Type::dropped;
  PongBody pong{};
  std::uint64_t ping_send_time_us = 0;  // valid for ping
  AudioHeader audio{};
  std::span<const std::uint8_t> opus;  // valid for audio: the Opus packet inside `bytes`
  SocketAddress seen;                  // valid for address_answer
  std::array<SocketAddress, kMaxCandidates> candidates{};  // valid for candidates
  std::size_t candidate_count = 0;
  std::span<const std::uint8_t> probe;  // valid for probe: the whole datagram, checked elsewhere
};
Delivered classify_delivered(std::span<const std::uint8_t> bytes);

// The relay's view of a datagram it received: the header and the body it would forward.
struct RelayDatagram {
  Kind kind = Kind::join;
  std::uint32_t room = 0;
  std::span<const std::uint8_t> body;  // the bytes after the 9-byte header
};
// Why a datagram was refused, by the first check it failed: the magic (also when the datagram
// is too short to hold it), the size, then the kind; a body of the wrong size is bad_size.
enum class RelayDatagramFault : std::uint8_t { bad_magic, bad_size, bad_kind };
// Accepts only a known kind with the size that kind requires (audio: 25 + n, 1 <= n <= 4000,
// with a well-formed audio header whose payload length matches). On refusal `fault`, when
// given, says why (the relay counts drops by reason).
std::optional<RelayDatagram> parse_relay_datagram(std::span<const std::uint8_t> bytes,
                                                  RelayDatagramFault* fault = nullptr);

}  // namespace talvora::protocol
