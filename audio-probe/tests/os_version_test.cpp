/*
 * Checks how the system's name and version are read, and which systems count as able to capture a
 * single process's audio. The parsing and the build limit are tested on fixed values, so they run
 * alike on every platform; only the last test asks the running system.
 */
#include "platform/os_version.h"

#include <gtest/gtest.h>

namespace talvora::platform {
namespace {

TEST(OsVersion, ReadsOsReleaseValuesAsTheShellWould) {
  // One line ends in \r\n, and the \r must not become part of the value. Quotes around a value are
  // dropped, while escaped ones inside it are kept without their backslashes.
  const char* text =
      "NAME=\"Debian GNU/Linux\"\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\n"
      "VERSION_ID='12'\n"
      "ID=debian\n"
      "VARIANT=\"Say \\\"hi\\\"\"\n"
      "EMPTY=\n";
  const struct {
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {
      {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
      {"NAME", "Debian GNU/Linux"},  // not PRETTY_NAME's value
      {"VERSION_ID", "12"},
      {"ID", "debian"},
      {"VARIANT", "Say \"hi\""},
      {"EMPTY", ""},
      {"VERSION", std::nullopt},  // only VERSION_ID is there
  };
  for (const auto& test : cases)
    EXPECT_EQ(os_release_value(text, test.key), test.expected) << test.key;
}

TEST(OsVersion, ProcessLoopbackNeedsBuild19041OnWindowsOnly) {
  const struct {
    std::optional<std::uint32_t> build;
    // No build number means the system is not Windows, where the limit does not apply.
    bool supported;
  } cases[] = {{std::nullopt, true}, {18363, false}, {19040, false}, {19041, true}, {22631, true}};
  for (const auto& test : cases) {
    OsVersion version;
    version.windows_build = test.build;
    EXPECT_EQ(supports_process_loopback(version), test.supported) << test.build.value_or(0);
  }
}

TEST(OsVersion, TheRunningSystemHasANameAndAVersion) {
  const OsVersion version = os_version();
  EXPECT_FALSE(version.name.empty());
  EXPECT_FALSE(version.version.empty());
#ifdef _WIN32
  // The kernel's own build, whatever the program's manifest claims.
  ASSERT_TRUE(version.windows_build.has_value());
  EXPECT_GT(*version.windows_build, 0u);
  EXPECT_NE(version.version.find("." + std::to_string(*version.windows_build)), std::string::npos);
#else
  EXPECT_FALSE(version.windows_build.has_value());
  EXPECT_TRUE(version.version.starts_with("Linux ")) << version.version;
#endif
}

}  // namespace
}  // namespace talvora::platform
