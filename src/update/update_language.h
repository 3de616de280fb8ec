// The language of the updater's messages: Spanish or English. The panel names its own; the command
// line and the window's default follow the user's (Linux: the locale's LC_ALL, LC_MESSAGES or
// LANG; Windows: the user's UI language). Anything but English reads Spanish.
#pragma once

#include <string>
#include <string_view>

namespace talvora::update {

enum class Language { spanish, english };

Language user_language();

// `code` as the panel names languages: "en" is English, anything else Spanish.
Language language_named(std::string_view code);

// The language of POSIX locale settings, the first one set in the order that decides
// ("en_GB.UTF-8", "es", "C"...); null or empty entries are unset.
Language language_of_locale(const char* lc_all, const char* lc_messages, const char* lang);

// The text of `language` out of its two forms.
inline std::string say(Language language, std::string_view spanish, std::string_view english) {
  return std::string(language == Language::english ? english : spanish);
}

}  // namespace talvora::update
