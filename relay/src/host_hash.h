// Hashing and comparing peers by host (address without port), for the relay's per-source tables.
#pragma once

#include <cstdint>

#include "socket_address.h"

namespace talvora::relay {

// A seeded 64-bit mix (splitmix64 finaliser) for the relay's hash tables; the seed is random per
// process so nobody can aim datagrams at one probe chain.
inline std::uint64_t mix_hash(std::uint64_t value, std::uint64_t seed) {
  value ^= seed;
  value ^= value >> 30;
  value *= 0xbf58476d1ce4e5b9ull;
  value ^= value >> 27;
  value *= 0x94d049bb133111ebull;
  value ^= value >> 31;
  return value;
}

// The address part only (no port): what per-source limits are keyed by.
std::uint64_t hash_host(const SocketAddress& endpoint, std::uint64_t seed);
bool same_host(const SocketAddress& left, const SocketAddress& right);

}  // namespace talvora::relay
