#include <windows.h>

#include "platform/unicode_case.h"

namespace talvora::platform {

char32_t lower_case_code_point(char32_t code) {
  // One code point as UTF-16, mapped by the invariant locale's tables, and back. Linguistic
  // casing: without it the tables leave letters such as the Kelvin sign unmapped.
  wchar_t units[2];
  int count = 1;
  if (code >= 0x10000) {
    units[0] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    count = 2;
  } else {
    units[0] = static_cast<wchar_t>(code);
  }
  wchar_t lower[2];
  const int mapped = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING,
                                   units, count, lower, 2, nullptr, nullptr, 0);
  if (mapped == 1) return lower[0];
  if (mapped == 2 && lower[0] >= 0xD800 && lower[0] <= 0xDBFF) {
    return 0x10000 + ((char32_t{lower[0]} - 0xD800) << 10) + (char32_t{lower[1]} - 0xDC00);
  }
  return code;
}

}  // namespace talvora::platform
