#include "rekordbox_processes.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace talvora {

namespace {

// Decodes one code point at `at`, advancing it; an invalid sequence gives U+FFFD and one byte.
char32_t decode_one(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  int length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    ++at;
    return 0xFFFD;
  }
  if (at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return 0xFFFD;
  }
  at += length;
  return value;
}

void encode_one(char32_t value, std::string& out) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

// The C library's Unicode case tables, independent of the process's own locale.
locale_t unicode_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t lower_one(char32_t value) {
  // The one letter whose full lower case is two code points.
  if (value == 0x130) return U'i';
  if (value < 0x80) return (value >= 'A' && value <= 'Z') ? value + 32 : value;
  if (locale_t locale = unicode_locale()) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(value), locale));
  }
  return value;
}

}  // namespace

std::string lower_case_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char32_t value = decode_one(text, at);
    encode_one(lower_one(value), out);
    if (value == 0x130) encode_one(0x307, out);
  }
  return out;
}

std::vector<RekordboxProcess> select_rekordbox_processes(
    const std::vector<platform::ProcessEntry>& snapshot, std::uint32_t own_pid) {
  struct Kept {
    RekordboxProcess process;
    bool main = false;
  };
  std::vector<Kept> kept;
  for (const auto& entry : snapshot) {
    if (entry.pid == own_pid) continue;
    const std::string lower = lower_case_utf8(entry.name);
    if (lower.find("rekordbox") == std::string::npos || lower.find("probe") != std::string::npos) {
      continue;
    }
    kept.push_back(Kept{RekordboxProcess{entry.pid, entry.name}, lower == "rekordbox.exe"});
  }
  // std::string compares as unsigned bytes, which is UTF-8 byte order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.main != b.main) return a.main;
    return a.process.name < b.process.name;
  });
  std::vector<RekordboxProcess> result;
  result.reserve(kept.size());
  for (auto& entry : kept) result.push_back(std::move(entry.process));
  return result;
}

std::vector<RekordboxProcess> find_rekordbox_processes(platform::ProcessList& processes) {
  return select_rekordbox_processes(processes.snapshot(), processes.current_process_id());
}

}  // namespace talvora
