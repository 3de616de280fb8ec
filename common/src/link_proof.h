// Proof of a room's membership on the link: the room key both members get from the room service,
// and the datagrams that carry its MAC (HMAC-SHA-256): probes and their answers on the direct
// path, and the proven join that lets a member's new address take its place on the relay.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol.h"
#include "socket_address.h"

namespace talvora::protocol {

// 256 bits: the HMAC-SHA-256 key size, so guessing it is out of reach whatever the MAC's use.
inline constexpr std::size_t kRoomKeySize = 32;
using RoomKey = std::array<std::uint8_t, kRoomKeySize>;

// The room's key, derived from the secret the room service shares with its relays and the room
// number: the relay derives it itself, so the key never travels to it. It lives as long as the
// room (12 hours at most).
RoomKey derive_room_key(std::span<const std::uint8_t> secret, std::uint32_t room);

// Hex text of the key for the room service's answer, and back (64 hex digits).
std::array<char, 2 * kRoomKeySize> room_key_hex(const RoomKey& key);
std::optional<RoomKey> parse_room_key_hex(std::span<const char> text);

// A probe asks for an answer; a nominating probe also tells the receiver that its answers reach
// the sender, so the path is checked both ways once it arrives.
enum class ProbeType : std::uint8_t { probe = 1, answer = 2, nominate = 3 };

struct Probe {
  ProbeType type = ProbeType::probe;
  std::uint32_t room = 0;
  std::uint64_t time_us = 0;  // the sender's wall clock (informative: answers are matched by nonce)
  std::uint64_t nonce = 0;    // random per probe
  std::uint64_t echoed = 0;   // an answer: the nonce of the probe it answers
};

std::array<std::uint8_t, kProbeSize> build_probe(const Probe& probe, const RoomKey& key);
// The probe when its layout, room and MAC (constant-time) check out.
std::optional<Probe> verify_probe(std::span<const std::uint8_t> bytes, std::uint32_t room,
                                  const RoomKey& key);

// A proven join: "the member of `room` at `seen` (the address the relay reported) at `time_us`".
std::array<std::uint8_t, kProvenJoinSize> build_proven_join(std::uint32_t room,
                                                            std::uint64_t time_us,
                                                            const SocketAddress& seen,
                                                            const RoomKey& key);
struct ProvenJoin {
  std::uint64_t time_us = 0;
  SocketAddress seen;
};
// The claim when the MAC checks out (the caller checks the address and the time).
std::optional<ProvenJoin> verify_proven_join(std::span<const std::uint8_t> datagram,
                                             const RoomKey& key);

// A random 64-bit value from the system's cryptographic source.
std::uint64_t random_u64();

}  // namespace talvora::protocol
