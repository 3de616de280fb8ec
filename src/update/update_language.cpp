/*
 * Picks Spanish or English from a language code, the POSIX locale variables or the Windows UI
 * language, with Spanish as the fallback.
 */
#include "update/update_language.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace talvora::update {

Language language_named(std::string_view code) {
  return code == "en" ? Language::english : Language::spanish;
}

Language language_of_locale(const char* lc_all, const char* lc_messages, const char* lang) {
  // The first non-empty setting decides alone: LC_ALL "C.UTF-8" gives "C", hence Spanish, even
  // when LANG is "en_US.UTF-8".
  for (const char* setting : {lc_all, lc_messages, lang}) {
    if (!setting || !*setting) continue;
    const std::string_view value(setting);
    // "en_US.UTF-8", "en@quot", "en": the language is what comes before the territory.
    return language_named(value.substr(0, value.find_first_of("_.@")));
  }
  return Language::spanish;
}

Language user_language() {
#ifdef _WIN32
  // Only the primary language is compared, so every regional variant of English counts.
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_ENGLISH ? Language::english
                                                                   : Language::spanish;
#else
  return language_of_locale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
#endif
}

}  // namespace talvora::update
