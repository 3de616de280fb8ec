// Where room codes and room numbers come from: the system's cryptographic source in the
// service, a scripted sequence in tests that need collisions.
#pragma once

#include <cstdint>

namespace talvora::rooms {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform in [0, upper_bound); upper_bound > 0.
  virtual std::uint32_t uniform(std::uint32_t upper_bound) = 0;
  virtual std::uint32_t next_u32() = 0;
};

// libsodium's randombytes (sodium_init must have succeeded).
class SodiumRandomSource final : public RandomSource {
 public:
  std::uint32_t uniform(std::uint32_t upper_bound) override;
  std::uint32_t next_u32() override;
};

}  // namespace talvora::rooms
