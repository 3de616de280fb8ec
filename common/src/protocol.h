// The link's datagrams: what a session sends to the relay and what the relay delivers back.
// Every multi-byte integer is little-endian; nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace talvora::protocol {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'L', 'V', 'R'};

enum class Kind : std::uint8_t { join = 1, audio = 2, leave = 3, ping = 4, pong = 5 };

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

// Parsers of delivered datagrams (what the relay forwards, without its header).
std::optional<std::uint64_t> parse_ping_body(std::span<const std::uint8_t> bytes);
std::optional<PongBody> parse_pong_body(std::span<const std::uint8_t> bytes);
std::optional<AudioHeader> parse_audio_header(std::span<const std::uint8_t> bytes);

// What a delivered datagram is, decided by its length first: 24 bytes is a pong, 8 a ping,
// anything else audio when its header checks out and the payload fits.
struct Delivered {
  enum class Type { pong, ping, audio, dropped };
  Type type = Type::dropped;
  PongBody pong{};
  std::uint64_t ping_send_time_us = 0;  // valid for ping
  AudioHeader audio{};
  std::span<const std::uint8_t> opus;  // valid for audio: the Opus packet inside `bytes`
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
