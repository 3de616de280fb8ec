// The few file-system and environment operations of the settings-file commands, one
// implementation per operating system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "result.h"

namespace talvora {

// A folder named by an environment variable; none when it is unset or not valid Unicode.
std::optional<std::filesystem::path> folder_from_environment(const char* variable);

// True when the file's metadata can be read (it exists and we may look at it).
bool metadata_readable(const std::filesystem::path& path);

// The file's bytes. Errors read "<system message> (os error N)".
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes `content` to `temporary`, flushes it to disk, then moves it onto `path` (replacing it),
// so `path` is only ever replaced whole, even by a power cut.
Status write_then_replace(const std::filesystem::path& temporary, const std::filesystem::path& path,
                          const std::string& content);

}  // namespace talvora
