// The recording's file name and folder.
#include "commands/recording_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "commands/music_folder.h"

namespace talvora {
namespace {

// The room code keeps only ASCII letters and digits, so no code can name another folder or a
// name the file system refuses.
TEST(RecordingFileName, DateTimeAndTheRoomCodeReducedToSafeCharacters) {
  std::tm when{};
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 6;
  when.tm_hour = 9;
  when.tm_min = 5;
  const struct {
    const char* code;
    const char* name;
  } cases[] = {
      {"ABCD1234", "2026-12-06 09-05 ABCD1234"},
      {"../..\\C:/x*?\"<>|", "2026-12-06 09-05 Cx"},
      {"ÄBC 12", "2026-12-06 09-05 BC12"},
      {"", "2026-12-06 09-05 room 4711"},
      {"%%%", "2026-12-06 09-05 room 4711"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "2026-12-06 09-05 ABCDEFGHIJKLMNOP"},
  };
  for (const auto& c : cases) EXPECT_EQ(recording_base_name(when, c.code, 4711), c.name) << c.code;
}

#ifdef _WIN32
// The Music known folder of the user's profile.
TEST(MusicFolder, IsTheUsersMusicKnownFolder) {
  auto folder = music_folder();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_TRUE(folder->is_absolute()) << folder->string();
  EXPECT_TRUE(std::filesystem::is_directory(*folder)) << folder->string();
}
#else
// The XDG music folder when the user's folder list names one, else "Music" in the home folder.
TEST(MusicFolder, FollowsTheUsersFolderList) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("talvora-music-" + std::to_string(getpid()));
  fs::create_directories(home / ".config");
  const char* saved_home = std::getenv("HOME");
  const std::string kept_home = saved_home ? saved_home : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  const struct {
    const char* list;  // null: no list
    fs::path expected;
  } cases[] = {
      {nullptr, home / "Music"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n", home / "Musik"},
      {"XDG_MUSIC_DIR=\"/srv/music\"\n", "/srv/music"},
      {"XDG_MUSIC_DIR=\"$HOME/\"\n", home / "Music"},  // the home folder itself: disabled
      {"# XDG_MUSIC_DIR=\"$HOME/Old\"\n", home / "Music"},
  };
  for (const auto& c : cases) {
    fs::remove(home / ".config" / "user-dirs.dirs");
    if (c.list) std::ofstream(home / ".config" / "user-dirs.dirs") << c.list;
    auto folder = music_folder();
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(*folder, c.expected) << (c.list ? c.list : "no list");
  }
  if (saved_home) setenv("HOME", kept_home.c_str(), 1);
  fs::remove_all(home);
}
#endif

}  // namespace
}  // namespace talvora
