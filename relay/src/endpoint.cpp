/*
 * Builds IPv4 endpoints and answers questions about addresses by comparing their raw bytes, taking
 * the family into account.
 */
#include "endpoint.h"

#include <cstring>

namespace talvora::relay {

Endpoint Endpoint::ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                        std::uint16_t port) {
  Endpoint endpoint;
  endpoint.family = 4;
  // The shorter list zeroes the other 12 bytes, which equality and hash_host also read.
  endpoint.address = {a, b, c, d};
  endpoint.port = port;
  return endpoint;
}

bool Endpoint::is_loopback() const {
  if (family == 4) return address[0] == 127;
  if (family != 6) return false;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  if (address == kLoopback6) return true;
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0 &&
         address[12] == 127;
}

std::uint64_t hash_host(const Endpoint& endpoint, std::uint64_t seed) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, endpoint.address.data(), 8);
  std::memcpy(&low, endpoint.address.data() + 8, 8);
  return mix_hash(mix_hash(high ^ endpoint.family, seed) ^ low, seed);
}

bool same_host(const Endpoint& left, const Endpoint& right) {
  return left.family == right.family && left.address == right.address;
}

}  // namespace talvora::relay
