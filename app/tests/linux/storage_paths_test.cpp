/*
 * Checks how the data and cache directories follow from environment variables: an absolute XDG
 * value is the base, otherwise a default under HOME, and the app's identifier is appended to it.
 * The environment is passed in as a lookup function, so the tests answer from a map instead of the
 * real one.
 */
#include "shell/storage_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace talvora::app {
namespace {

TEST(StoragePathsTest, FollowsXdgRules) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* data;
    const char* cache;
  };
  const Case cases[] = {
      {{{"HOME", "/home/dj"}},
       "/home/dj/.local/share/com.talvora.app",
       "/home/dj/.cache/com.talvora.app"},
      {{{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"}},
       "/data/com.talvora.app",
       "/cache/com.talvora.app"},
      // Relative values are ignored.
      {{{"HOME", "/home/dj"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CACHE_HOME", "./c"}},
       "/home/dj/.local/share/com.talvora.app",
       "/home/dj/.cache/com.talvora.app"},
      {{{"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"}},
       "/data/com.talvora.app",
       "/cache/com.talvora.app"},
  };
  for (const Case& c : cases) {
    // An unset variable is reported as an empty string, which must lead to the HOME default.
    auto paths = storage_paths("com.talvora.app", [&](const char* name) {
      auto found = c.env.find(name);
      return found == c.env.end() ? std::string() : found->second;
    });
    ASSERT_TRUE(paths) << c.data;
    EXPECT_EQ(paths->data, c.data);
    EXPECT_EQ(paths->cache, c.cache);
  }
}

TEST(StoragePathsTest, FailsWithoutAnyUsableBase) {
  // The data directory has a usable base, but the cache has only a relative HOME, and one missing
  // base fails the whole call.
  const std::map<std::string, std::string> env = {{"HOME", "relative"}, {"XDG_DATA_HOME", "/data"}};
  auto paths = storage_paths("com.talvora.app", [&](const char* name) {
    auto found = env.find(name);
    return found == env.end() ? std::string() : found->second;
  });
  EXPECT_FALSE(paths);
}

}  // namespace
}  // namespace talvora::app
