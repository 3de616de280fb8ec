/*
 * Hashes and compares peers by family and address bytes, so hosts that same_host calls equal also
 * get equal hashes under one seed.
 */
#include "host_hash.h"

#include <cstring>

namespace talvora::relay {

std::uint64_t hash_host(const SocketAddress& endpoint, std::uint64_t seed) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, endpoint.address.data(), 8);
  std::memcpy(&low, endpoint.address.data() + 8, 8);
  const std::uint64_t family = endpoint.is_v6 ? 6 : 4;
  return mix_hash(mix_hash(high ^ family, seed) ^ low, seed);
}

bool same_host(const SocketAddress& left, const SocketAddress& right) {
  return left.is_v6 == right.is_v6 && left.address == right.address;
}

}  // namespace talvora::relay
