/*
 * Holds the control secret and wipes its memory when done. load() reads and trims a file, then
 * hands the bytes to from_bytes(), where the size limits are enforced.
 */
#include "control_key.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace talvora::relay {

ControlKey::~ControlKey() {
  if (!secret_.empty()) sodium_memzero(secret_.data(), secret_.size());
}

// Both limits are inclusive: 32 and 4096 bytes pass, 31 and 4097 do not.
Result<ControlKey> ControlKey::from_bytes(std::span<const std::uint8_t> secret) {
  if (secret.size() < kMinSize) {
    return Error{"control key must be at least " + std::to_string(kMinSize) + " bytes"};
  }
  if (secret.size() > kMaxSize) {
    return Error{"control key must be at most " + std::to_string(kMaxSize) + " bytes"};
  }
  ControlKey key;
  key.secret_.assign(secret.begin(), secret.end());
  return key;
}

Result<ControlKey> ControlKey::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int code = errno;
    return Error{"cannot read control key file " + path + ": " + std::strerror(code)};
  }
  std::vector<std::uint8_t> content;
  // Reserved up front so that growth does not leave unwiped copies of the secret in freed memory.
  content.reserve(kMaxSize + 1);
  char byte = 0;
  // Reads up to 4097 bytes, so a 4096-byte secret followed by one newline still loads.
  while (content.size() <= kMaxSize && file.get(byte)) {
    content.push_back(static_cast<std::uint8_t>(byte));
  }
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r' ||
                              content.back() == ' ' || content.back() == '\t')) {
    content.pop_back();
  }
  auto key = from_bytes(content);
  // The key has its own copy by now; this wipes the buffer on success and failure alike.
  sodium_memzero(content.data(), content.size());
  if (!key) return Error{"control key file " + path + ": " + key.error().message};
  return key;
}

}  // namespace talvora::relay
