/*
 * Pins down how version texts are parsed and ranked, which parts do not count in comparisons, and
 * which texts are refused.
 */
#include "update/semantic_version.h"

#include <gtest/gtest.h>

namespace talvora::update {
namespace {

// A text that does not parse is reported by name and yields a default version, so the comparison
// goes on without reading a failed result.
SemanticVersion version(const char* text) {
  auto parsed = SemanticVersion::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : SemanticVersion();
}

TEST(SemanticVersionTest, OrdersByPrecedence) {
  // Each entry ranks strictly below the next.
  const char* ascending[] = {"0.5.4",      "0.5.5-alpha",  "0.5.5-alpha.1", "0.5.5-alpha.beta",
                             "0.5.5-beta", "0.5.5-beta.2", "0.5.5-beta.11", "0.5.5-rc.1",
                             "0.5.5",      "0.5.6",        "0.6.0-0",       "0.6.0",
                             "0.10.0",     "1.0.0"};
  // Neighbours suffice for a sorted list. "0.5.5-beta.2" before "0.5.5-beta.11" fails if numeric
  // parts are compared as text.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(version(ascending[i]), version(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
}

TEST(SemanticVersionTest, BuildPartAndLeadingVAreNotCompared) {
  EXPECT_EQ(version("0.5.5+build.7"), version("0.5.5"));
  EXPECT_EQ(version("v0.5.5"), version("0.5.5"));
}

TEST(SemanticVersionTest, RefusesMalformedVersions) {
  for (const char* text : {"", "0.5", "0.5.5.1", "01.5.5", "0.5.x", "0.5.5-", "0.5.5-beta..1",
                           "0.5.5-01", "0.5.5+", "0.5.5-be$ta", "99999999999999999999.0.0"})
    EXPECT_FALSE(SemanticVersion::parse(text).ok()) << '"' << text << '"';
}

}  // namespace
}  // namespace talvora::update
