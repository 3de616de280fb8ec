/*
 * Decides from a build number whether process loopback is available, and reads single values out
 * of os-release text by scanning it line by line.
 */
#include "platform/os_version.h"

namespace talvora::platform {

bool supports_process_loopback(const OsVersion& version) {
  // An unknown build passes, so systems without a Windows build are not ruled out here.
  return !version.windows_build || *version.windows_build >= kProcessLoopbackMinimumBuild;
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The '=' must follow the key directly: NAME matches neither PRETTY_NAME=x nor NAME_X=x.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Shell quoting: a backslash keeps the next character as it is.
    std::string unquoted;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash at the very end has nothing to keep and stays in the result.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unquoted += value[i];
    }
    return unquoted;
  }
  return std::nullopt;
}

}  // namespace talvora::platform
