/*
 * Both the validity check and the repair walk their input through decode, which moves the position
 * on by a whole sequence or by one bad byte, so the walk always ends. Repair passes each result to
 * append, with U+FFFD in place of a failure. Paths get the same repair, except on Windows, where
 * the platform's converter does it.
 */
#include "utf8.h"

#ifdef _WIN32
#include "platform/windows/wide_text.h"
#endif

namespace talvora::utf8 {

// `at` must be below text.size(), because the lead byte is read before any bounds check.
std::optional<char32_t> decode(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  // C0 and C1 could only start overlong forms, and F5 upward only values above U+10FFFF, so they
  // leave length at 0 and fail below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000;
  }
  bool valid = length > 0 && at + length <= text.size();
  // Keeps the lead's payload bits: for length 3 the mask is 0x0F, so E2 gives 2.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; valid && k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) valid = false;
    code = (code << 6) | (next & 0x3F);
  }
  if (!valid || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    // Skipping one byte, not the claimed length, keeps a good character after a broken lead: C3 41
    // gives one failure, then 'A'.
    ++at;
    return std::nullopt;
  }
  at += length;
  return code;
}

void append(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!decode(text, at)) return false;
  }
  return true;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    append(out, decode(text, at).value_or(kReplacement));
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return platform::windows::to_utf8_replacing(path.native());
#else
  return replace_invalid(path.native());
#endif
}

}  // namespace talvora::utf8
