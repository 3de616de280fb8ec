/*
 * Maps code points through a C.UTF-8 locale created on first use and kept for the life of the
 * process; if it cannot be created, they come back unchanged.
 */
#ifndef _WIN32

#include <locale.h>
#include <wctype.h>

#include "platform/unicode_case.h"

namespace talvora::platform {

namespace {

locale_t unicode_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

char32_t lower_case_code_point(char32_t code) {
  if (locale_t locale = unicode_locale()) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale));
  }
  return code;
}

}  // namespace talvora::platform

#endif  // _WIN32
