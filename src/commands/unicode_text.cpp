/*
 * Checks UTF-8 by decoding one code point at a time and stepping on by its length; the first bad
 * sequence ends the check, and empty text is valid.
 */
#include "commands/unicode_text.h"

#include <cstdint>
#include <optional>

namespace talvora {

namespace {

struct Decoded {
  std::uint32_t code = 0;
  std::size_t length = 0;
};

// Needs at < bytes.size().
std::optional<Decoded> decode(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (at + length > bytes.size()) return std::nullopt;
  // Keeps the lead byte's payload bits. For E2 82 AC the mask is 0x0F, and code goes 0x2, 0x82,
  // 0x20AC.
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto decoded = decode(bytes, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

}  // namespace talvora
