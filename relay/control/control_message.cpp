/*
 * Encodes, decodes and authenticates the fixed-size control datagrams. A request is stamped with a
 * nonce, laid out at fixed offsets and followed by a MAC over everything before it. A reply goes
 * the other way: its layout is parsed first, then its op, room and nonce are matched with the
 * request, and its MAC is checked last. Parsing alone proves nothing about the sender, so callers
 * need the MAC check as well.
 */
#include "control_message.h"

#include <sodium.h>

#include "protocol.h"

namespace talvora::relay {

namespace {

using protocol::load_u32;
using protocol::load_u64;
using protocol::store_u32;
using protocol::store_u64;

void ensure_sodium() {
  // sodium_init is thread-safe and idempotent; a static makes it run once per process.
  static const int initialised = sodium_init();
  (void)initialised;
}

// Reads exactly kControlSignedSize bytes and writes kControlMacSize, so both buffers must be that
// large. The streaming calls are used because they take a key of any length, while the one-shot
// function expects 32 bytes.
void compute_mac(const std::uint8_t* signed_bytes, const ControlKey& key, std::uint8_t* mac_out) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  const auto secret = key.bytes();
  crypto_auth_hmacsha256_init(&state, secret.data(), secret.size());
  crypto_auth_hmacsha256_update(&state, signed_bytes, kControlSignedSize);
  crypto_auth_hmacsha256_final(&state, mac_out);
  // The state is derived from the key, so it is wiped too.
  sodium_memzero(&state, sizeof state);
}

bool known_op(std::uint8_t op) {
  // Casting an unknown byte is well defined because the enum has a fixed underlying type; such a
  // value matches no case and falls through to false.
  switch (static_cast<ControlOp>(op)) {
    case ControlOp::open_room:
    case ControlOp::close_room:
    case ControlOp::open_ack:
    case ControlOp::close_ack:
      return true;
  }
  return false;
}

}  // namespace

bool is_control_datagram(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kControlMagic.size()) return false;
  for (std::size_t i = 0; i < kControlMagic.size(); ++i) {
    if (bytes[i] != kControlMagic[i]) return false;
  }
  return true;
}

// Offsets: magic 0, version 4, op 5, room 6, time 10, nonce 18, MAC 26 to 57.
// parse_control_datagram reads the same offsets, so change both together.
ControlDatagram build_control_datagram(const ControlMessage& message, const ControlKey& key) {
  ControlDatagram out{};
  for (std::size_t i = 0; i < kControlMagic.size(); ++i) out[i] = kControlMagic[i];
  out[4] = kControlVersion;
  out[5] = static_cast<std::uint8_t>(message.op);
  store_u32(out.data() + 6, message.room);
  store_u64(out.data() + 10, message.time_us);
  store_u64(out.data() + 18, message.nonce);
  if (key.configured()) compute_mac(out.data(), key, out.data() + kControlSignedSize);
  return out;
}

std::optional<ControlMessage> parse_control_datagram(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kControlSize || !is_control_datagram(bytes)) return std::nullopt;
  if (bytes[4] != kControlVersion || !known_op(bytes[5])) return std::nullopt;
  ControlMessage message;
  message.op = static_cast<ControlOp>(bytes[5]);
  message.room = load_u32(bytes.data() + 6);
  message.time_us = load_u64(bytes.data() + 10);
  message.nonce = load_u64(bytes.data() + 18);
  return message;
}

bool control_mac_valid(std::span<const std::uint8_t> bytes, const ControlKey& key) {
  // Must come first: the code below reads through raw pointers up to byte 57.
  if (bytes.size() != kControlSize) return false;
  if (!key.configured()) return true;
  std::array<std::uint8_t, kControlMacSize> expected{};
  compute_mac(bytes.data(), key, expected.data());
  return sodium_memcmp(expected.data(), bytes.data() + kControlSignedSize, kControlMacSize) == 0;
}

ControlOp ack_op_for(ControlOp request) {
  // Acks are the request value with the top bit set: 0x01 becomes 0x81 and 0x02 becomes 0x82.
  return static_cast<ControlOp>(static_cast<std::uint8_t>(request) | 0x80);
}

bool is_control_request(ControlOp op) {
  return op == ControlOp::open_room || op == ControlOp::close_room;
}

std::uint64_t random_control_nonce() {
  ensure_sodium();
  std::uint64_t nonce = 0;
  randombytes_buf(&nonce, sizeof nonce);
  return nonce;
}

ControlRequest build_control_request(ControlOp op, std::uint32_t room, const ControlKey& key,
                                     std::uint64_t now_us) {
  ControlRequest request;
  request.message = ControlMessage{op, room, now_us, random_control_nonce()};
  request.datagram = build_control_datagram(request.message, key);
  return request;
}

Status verify_control_ack(std::span<const std::uint8_t> reply, const ControlMessage& request,
                          const ControlKey& key) {
  auto ack = parse_control_datagram(reply);
  if (!ack) return Error{"malformed control ack"};
  if (ack->op != ack_op_for(request.op)) return Error{"control ack for another operation"};
  // The nonce tells apart two requests for the same room, such as a late ack from an earlier open.
  if (ack->room != request.room || ack->nonce != request.nonce) {
    return Error{"control ack for another request"};
  }
  if (!control_mac_valid(reply, key)) return Error{"control ack with a wrong MAC"};
  return {};
}

}  // namespace talvora::relay
