/*
 * Locates rekordbox's settings file, loads it as checked UTF-8 and edits the audio mode by
 * swapping one exact text form for another. Nothing is parsed, so the rest of the file comes
 * through byte for byte. The edit works on a string in memory; the disk changes only in
 * replace_settings_file.
 */
#include "commands/rekordbox_settings.h"

#include "commands/settings_file_io.h"
#include "utf8.h"

namespace talvora {

std::optional<std::filesystem::path> roaming_folder() {
  return folder_from_environment("APPDATA");
}

std::optional<std::filesystem::path> rekordbox_settings_path(const std::string& version) {
  const auto roaming = roaming_folder();
  if (!roaming) return std::nullopt;
  const char* folder = version == "5" ? "rekordbox" : "rekordbox6";
  auto path = *roaming / "Pioneer" / folder / "rekordbox3.settings";
  if (!metadata_readable(path)) return std::nullopt;
  return path;
}

Result<std::string> read_settings_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes.error();
  return settings_text_from_bytes(std::move(bytes).value());
}

Result<std::string> settings_text_from_bytes(std::string bytes) {
  if (!utf8::is_valid(bytes)) return Error{"stream did not contain valid UTF-8"};
  return bytes;
}

bool has_wasapi_entry(std::string_view text) {
  return text.find(kWasapiEntryName) != std::string_view::npos;
}

bool wasapi_shared(std::string_view text) {
  return text.find(kWasapiSharedForm) != std::string_view::npos;
}

std::optional<std::string> with_wasapi_mode(const std::string& text, bool shared) {
  // Searches for the form of the mode being left: asking for shared looks for val="1" and writes
  // val="0".
  const std::string find = shared ? kWasapiExclusiveForm : kWasapiSharedForm;
  if (text.find(find) == std::string::npos) return std::nullopt;
  return replace_all(text, find, shared ? kWasapiSharedForm : kWasapiExclusiveForm);
}

std::string replace_all(const std::string& text, const std::string& find,
                        const std::string& replacement) {
  // An empty search text would match without moving forward, and the loop below would never end.
  if (find.empty()) return text;
  std::string result;
  result.reserve(text.size());
  std::size_t from = 0;
  // Resumes after each match, never inside it: replacing "aa" with "b" in "aaa" gives "ba".
  for (std::size_t at; (at = text.find(find, from)) != std::string::npos; from = at + find.size()) {
    result.append(text, from, at - from);
    result.append(replacement);
  }
  result.append(text, from, std::string::npos);
  return result;
}

Status replace_settings_file(const std::filesystem::path& path, const std::string& content) {
  auto temporary = path;
  // The old extension is dropped, so "settings" has to be repeated.
  temporary.replace_extension("settings.tmp");
  return write_then_replace(temporary, path, content);
}

}  // namespace talvora
