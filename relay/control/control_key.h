// The shared secret that authenticates control datagrams between the room service and a relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace talvora::relay {

class ControlKey {
 public:
  static constexpr std::size_t kMinSize = 32;
  // A key file is a short secret, not a data file; anything larger is a mistake in the path.
  static constexpr std::size_t kMaxSize = 4096;

  // No secret: control is accepted from loopback sources only and MACs are all zero.
  ControlKey() = default;
  ~ControlKey();
  ControlKey(const ControlKey& other) = default;
  ControlKey& operator=(const ControlKey& other) = default;
  ControlKey(ControlKey&& other) = default;
  ControlKey& operator=(ControlKey&& other) = default;

  // The secret is the given bytes; at least kMinSize of them.
  static Result<ControlKey> from_bytes(std::span<const std::uint8_t> secret);
  // The secret is the file's content without trailing whitespace (so `echo`ed files work on both
  // servers alike). The error text names the path, never the content.
  static Result<ControlKey> load(const std::string& path);

  bool configured() const { return !secret_.empty(); }
  std::span<const std::uint8_t> bytes() const { return secret_; }

 private:
  std::vector<std::uint8_t> secret_;
};

}  // namespace talvora::relay
