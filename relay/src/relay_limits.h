// Every limit of the relay in one place. Those an operator may want to change are fields of
// RelayLimits (command-line options); the rest are fixed by the link and control protocols.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace talvora::relay {

// Fixed by the link protocol.
inline constexpr std::size_t kMembersPerRoom = 2;
inline constexpr std::size_t kLargestDatagram = protocol::kMaxDatagram;  // 4025 bytes
// Clients repeat their join every 5 s; three missed joins end a membership.
inline constexpr std::uint64_t kMemberLifetimeMicros = 15'000'000;
// An issued room ends on its own this long after it was opened (the room service may have died).
inline constexpr std::uint64_t kRoomLifetimeMicros = 12ull * 3600 * 1'000'000;

// Socket loop.
inline constexpr std::size_t kBatchSize = 64;                   // datagrams per recvmmsg/sendmmsg
inline constexpr std::chrono::milliseconds kWakeInterval{100};  // stop-flag check at idle
inline constexpr std::uint64_t kSweepIntervalMicros = 1'000'000;

// Applied control requests whose nonces are kept. At 1000 requests a second (far above what a
// room service sends) this spans 65 s, more than the 60 s a request's time stays acceptable;
// past it, requests stamped before the oldest forgotten one are refused (nonce_memory.h).
inline constexpr std::size_t kRememberedNonces = 65536;

// What one member may send through the relay. A session sends 100 audio datagrams of under 400
// bytes a second (a 128 kbit/s stream) plus a few pings: the caps leave four times that, and a
// burst of half a second, so a network hiccup's catch-up passes while a flood does not.
inline constexpr std::uint64_t kMemberDatagramsPerSecond = 400;
inline constexpr std::uint64_t kMemberDatagramBurst = 200;
inline constexpr std::uint64_t kMemberBytesPerSecond = 160'000;
inline constexpr std::uint64_t kMemberByteBurst = 80'000;

// One port over its junk budget is blocked on its own; the whole address is blocked only when
// its ports together send this many times a port's budget (a NAT may hold several DJs).
inline constexpr std::uint32_t kHostJunkFactor = 8;

struct RelayLimits {
  // Issued rooms open at once; an open beyond this is not acknowledged.
  std::size_t max_rooms = 16384;
  // Rejected datagrams that count against a source (joins for rooms that are not open, control
  // datagrams that fail their checks): a burst, refilled at a steady rate, per source address
  // and port; the address as a whole gets kHostJunkFactor times as much. A source over its
  // budget cannot take a place in any room until the budget refills.
  std::uint32_t junk_burst = 20;
  std::uint32_t junk_per_second = 1;
  // Source addresses tracked for that budget; the table never grows past this.
  std::size_t tracked_sources = 16384;
  // Applied control nonces kept (tests and fuzzing make it small to reach the floor).
  std::size_t remembered_nonces = kRememberedNonces;
};

}  // namespace talvora::relay
