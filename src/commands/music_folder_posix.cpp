#ifndef _WIN32

#include <fstream>
#include <string>

#include "commands/music_folder.h"
#include "commands/settings_file_io.h"

namespace talvora {

namespace {

// XDG_MUSIC_DIR from user-dirs.dirs: a quoted "$HOME/..." or absolute path; none when the file or
// the line is missing, or the line names the home folder itself (the folder is then disabled).
std::optional<std::filesystem::path> xdg_music_folder(const std::filesystem::path& home) {
  const auto config = folder_from_environment("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream dirs(config / "user-dirs.dirs");
  const std::string key = "XDG_MUSIC_DIR=\"";
  for (std::string line; std::getline(dirs, line);) {
    if (!line.starts_with(key) || !line.ends_with('"')) continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    std::filesystem::path folder;
    if (value.starts_with("$HOME")) {
      folder = home / std::filesystem::path(value.substr(5)).relative_path();
    } else if (value.starts_with('/')) {
      folder = value;
    } else {
      return std::nullopt;
    }
    if ((folder / "").lexically_normal() == (home / "").lexically_normal()) return std::nullopt;
    return folder;
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> music_folder() {
  const auto home = folder_from_environment("HOME");
  if (!home || home->empty()) return Error{"the home folder is not known (HOME is not set)"};
  return xdg_music_folder(*home).value_or(*home / "Music");
}

}  // namespace talvora

#endif
