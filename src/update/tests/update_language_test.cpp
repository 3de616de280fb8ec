#include "update/update_language.h"

#include <gtest/gtest.h>

namespace talvora::update {
namespace {

TEST(UpdateLanguageTest, FollowsTheLocaleSettingThatDecides) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Language expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", Language::english},
      {nullptr, nullptr, "es_AR.UTF-8", Language::spanish},
      {nullptr, nullptr, "en", Language::english},
      {nullptr, nullptr, "en@quot", Language::english},
      // LC_MESSAGES over LANG, LC_ALL over both; an empty setting is unset.
      {nullptr, "en_GB.UTF-8", "es_ES.UTF-8", Language::english},
      {"es_ES.UTF-8", "en_GB.UTF-8", "en_GB.UTF-8", Language::spanish},
      {"", "", "en_IE.UTF-8", Language::english},
      // No language, or one without texts of its own: Spanish, as before.
      {nullptr, nullptr, nullptr, Language::spanish},
      {"C.UTF-8", nullptr, "en_US.UTF-8", Language::spanish},
      {nullptr, nullptr, "POSIX", Language::spanish},
      {nullptr, nullptr, "de_DE.UTF-8", Language::spanish},
      {nullptr, nullptr, "eng", Language::spanish},
  };
  for (const auto& c : cases)
    EXPECT_EQ(language_of_locale(c.lc_all, c.lc_messages, c.lang), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
}

}  // namespace
}  // namespace talvora::update
