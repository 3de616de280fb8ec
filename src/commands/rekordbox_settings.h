// rekordbox's settings file rekordbox3.settings: where each generation keeps it, and the
// WasapiExclusive entry read and rewritten by exact text replacement (never parsed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace talvora {

inline constexpr const char* kWasapiEntryName = "WasapiExclusive";
inline constexpr const char* kWasapiSharedForm = "name=\"WasapiExclusive\" val=\"0\"";
inline constexpr const char* kWasapiExclusiveForm = "name=\"WasapiExclusive\" val=\"1\"";

// The APPDATA folder; none when the variable is unset or not valid UTF-8.
std::optional<std::filesystem::path> roaming_folder();

// The settings file of generation "5" (exactly) or else "6"; none when it cannot be found.
std::optional<std::filesystem::path> rekordbox_settings_path(const std::string& version);

// The whole file as UTF-8 text. Errors read "<system message> (os error N)" or
// "stream did not contain valid UTF-8".
Result<std::string> read_settings_text(const std::filesystem::path& path);

// The file's bytes as settings text: they must be valid UTF-8.
Result<std::string> settings_text_from_bytes(std::string bytes);

// True when the text holds the audio-mode entry at all.
bool has_wasapi_entry(std::string_view text);

// True when the text holds the shared form of the entry.
bool wasapi_shared(std::string_view text);

// The text with every entry of the other mode switched to `shared`; none when no entry of the
// other mode is there (the file is already in that mode and is left alone).
std::optional<std::string> with_wasapi_mode(const std::string& text, bool shared);

// Replaces every non-overlapping occurrence of `find`, left to right.
std::string replace_all(const std::string& text, const std::string& find,
                        const std::string& replacement);

// Writes `content` to rekordbox3.settings.tmp beside `path`, flushes it to disk and renames it
// onto `path`, so the settings file is only ever replaced whole.
Status replace_settings_file(const std::filesystem::path& path, const std::string& content);

}  // namespace talvora
