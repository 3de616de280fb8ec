/*
 * Feeds manifests to parse_update_manifest and checks what comes back. The first test reads a
 * complete manifest with two platforms and a base64 signature, and compares each field of the
 * result. The second runs a table of faulty manifests, each in both languages, and looks for a
 * telling part of the message rather than its full wording.
 */
#include "update/update_manifest.h"

#include <gtest/gtest.h>

namespace talvora::update {
namespace {

// Starts with the "untrusted comment:" prefix that the parser accepts as plain text. The first
// test expects its base64 field to decode to exactly this.
constexpr const char* kSignatureText =
    "untrusted comment: signature\nRUQ=\ntrusted comment: t\nAAAA\n";

TEST(UpdateManifestTest, ReadsThePlatformEntry) {
  const nlohmann::ordered_json manifest = {
      {"version", "0.6.0"},
      {"notes", "Arreglos"},
      {"pub_date", "2026-12-01T10:00:00Z"},
      {"platforms",
       {{"windows-x86_64", {{"url", "https://example.test/setup.exe"}, {"signature", "x"}}},
        {"linux-x86_64",
         {{"url", "https://example.test/talvora.tar.gz"},
          // Published as the base64 of the .minisig file.
          {"signature",
           "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQpSVVE9CnRydXN0ZWQgY29tbWVudDogdApBQUFBCg=="}}}}}};
  auto parsed = parse_update_manifest(manifest.dump(), "linux-x86_64", Language::spanish);
  // Stops the test here on failure, since the lines below read through the result.
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->version, "0.6.0");
  EXPECT_EQ(parsed->notes, "Arreglos");
  EXPECT_EQ(parsed->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(parsed->release.url, "https://example.test/talvora.tar.gz");
  EXPECT_EQ(parsed->release.signature, kSignatureText);
  // The whole manifest is kept, including the Windows entry that was not asked for.
  EXPECT_EQ(parsed->raw, manifest);
}

// Each refusal in both languages.
TEST(UpdateManifestTest, RefusesManifestsThatCannotBeActedOn) {
  // Gives an entry whose signature is acceptable, so a case built with it fails only for its
  // platform name or its address.
  const auto entry = [](const char* url) {
    return nlohmann::json{{"url", url}, {"signature", kSignatureText}};
  };
  struct Case {
    const char* what;
    std::string text;
    const char* spanish_part;
    const char* english_part;
  };
  // Follows the order of the parser's checks: each text passes the checks before the one it is
  // meant to fail. The "no signature" case, for example, needs a valid version, the right platform
  // and an https address to get that far.
  const Case cases[] = {
      {"not JSON", "<html>", "ilegible", "unreadable"},
      {"not an object", "[1]", "ilegible", "unreadable"},
      {"no version", nlohmann::json{{"platforms", nlohmann::json::object()}}.dump(), "\"version\"",
       "without \"version\""},
      {"bad version", nlohmann::json{{"version", "six"}}.dump(), "versión no válida",
       "invalid version"},
      {"notes not text", nlohmann::json{{"version", "0.6.0"}, {"notes", 3}}.dump(), "\"notes\"",
       "\"notes\" is not a text"},
      {"no platforms", nlohmann::json{{"version", "0.6.0"}}.dump(), "\"platforms\"",
       "without \"platforms\""},
      {"other platform only",
       nlohmann::json{{"version", "0.6.0"}, {"platforms", {{"windows-x86_64", entry("https://a")}}}}
           .dump(),
       "no se publica para linux-x86_64", "is not published for linux-x86_64"},
      {"plain http url",
       nlohmann::json{{"version", "0.6.0"}, {"platforms", {{"linux-x86_64", entry("http://a/t")}}}}
           .dump(),
       "no es https", "is not https"},
      {"no signature",
       nlohmann::json{{"version", "0.6.0"},
                      {"platforms", {{"linux-x86_64", {{"url", "https://a/t"}}}}}}
           .dump(),
       "\"signature\"", "without \"signature\""},
      {"signature not base64",
       nlohmann::json{
           {"version", "0.6.0"},
           {"platforms", {{"linux-x86_64", {{"url", "https://a/t"}, {"signature", "%%%"}}}}}}
           .dump(),
       "no es base64", "is not base64"},
  };
  for (const auto& c : cases) {
    for (const auto& [language, part] : {std::pair{Language::spanish, c.spanish_part},
                                         std::pair{Language::english, c.english_part}}) {
      auto parsed = parse_update_manifest(c.text, "linux-x86_64", language);
      // Must end the test when parsing succeeds, because the next line reads the error.
      ASSERT_FALSE(parsed.ok()) << c.what;
      EXPECT_NE(parsed.error().message.find(part), std::string::npos)
          << c.what << ": " << parsed.error().message;
    }
  }
}

}  // namespace
}  // namespace talvora::update
