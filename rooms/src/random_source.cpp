/*
 * Draws directly from libsodium and keeps no state; its uniform draw avoids modulo bias.
 */
#include "random_source.h"

#include <sodium.h>

namespace talvora::rooms {

std::uint32_t SodiumRandomSource::uniform(std::uint32_t upper_bound) {
  return randombytes_uniform(upper_bound);
}

std::uint32_t SodiumRandomSource::next_u32() {
  return randombytes_random();
}

}  // namespace talvora::rooms
