// Control datagrams between the room service and a relay (docs/relay-control.md): open and close
// an issued room, and their acknowledgements. 58 bytes, little-endian, HMAC-SHA-256 over the
// first 26 bytes. Nothing here allocates, so the relay can check them on its receive path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "control_key.h"
#include "result.h"

namespace talvora::relay {

inline constexpr std::array<std::uint8_t, 4> kControlMagic = {'T', 'L', 'V', 'C'};
inline constexpr std::uint8_t kControlVersion = 1;
inline constexpr std::size_t kControlSize = 58;
inline constexpr std::size_t kControlSignedSize = 26;
inline constexpr std::size_t kControlMacSize = 32;
// How far a request's clock may be from the relay's when a key is configured.
inline constexpr std::uint64_t kControlClockToleranceMicros = 30'000'000;

enum class ControlOp : std::uint8_t {
  open_room = 0x01,
  close_room = 0x02,
  open_ack = 0x81,
  close_ack = 0x82,
};

struct ControlMessage {
  ControlOp op = ControlOp::open_room;
  std::uint32_t room = 0;
  std::uint64_t time_us = 0;  // sender's wall clock, microseconds since 1970
  std::uint64_t nonce = 0;    // random per request; an ack echoes it
};

using ControlDatagram = std::array<std::uint8_t, kControlSize>;

// True when the bytes start with the control magic (the relay's demultiplexing test).
bool is_control_datagram(std::span<const std::uint8_t> bytes);

// Writes the message and its MAC (all zero without a configured key).
ControlDatagram build_control_datagram(const ControlMessage& message, const ControlKey& key);

// Layout only: exact size, magic, version and a known op. Says nothing about authenticity.
std::optional<ControlMessage> parse_control_datagram(std::span<const std::uint8_t> bytes);

// Constant-time MAC check of a kControlSize datagram. Without a configured key there is nothing
// to check and the answer is true; the caller applies its own rule (loopback only) instead.
bool control_mac_valid(std::span<const std::uint8_t> bytes, const ControlKey& key);

// The ack op that answers a request op (open_room -> open_ack, close_room -> close_ack).
ControlOp ack_op_for(ControlOp request);
bool is_control_request(ControlOp op);

// A fresh random nonce from the system's cryptographic source.
std::uint64_t random_control_nonce();

struct ControlRequest {
  ControlMessage message;
  ControlDatagram datagram;
};
// An open or close request stamped with `now_us` and a fresh nonce.
ControlRequest build_control_request(ControlOp op, std::uint32_t room, const ControlKey& key,
                                     std::uint64_t now_us);

// Checks that `reply` acknowledges `request`: layout, matching ack op, room and nonce, and the
// MAC when a key is configured. The error says which check failed.
Status verify_control_ack(std::span<const std::uint8_t> reply, const ControlMessage& request,
                          const ControlKey& key);

}  // namespace talvora::relay
