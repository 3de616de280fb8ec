// A UDP peer as the relay sees it: address family, address bytes and port. Plain bytes so the
// forwarding logic needs no socket header; relay_server converts to and from sockaddr.
#pragma once

#include <array>
#include <cstdint>

namespace talvora::relay {

struct Endpoint {
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;                  // host byte order
  std::uint8_t family = 0;                 // 4 or 6

  bool operator==(const Endpoint&) const = default;

  static Endpoint ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                       std::uint16_t port);
  // 127.0.0.0/8, ::1, and ::ffff:127.x.y.z (IPv4 loopback seen through a dual-stack socket).
  bool is_loopback() const;
};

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
std::uint64_t hash_host(const Endpoint& endpoint, std::uint64_t seed);
bool same_host(const Endpoint& left, const Endpoint& right);

}  // namespace talvora::relay
