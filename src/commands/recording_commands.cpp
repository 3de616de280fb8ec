#include "commands/recording_commands.h"

#include <cstdio>
#include <system_error>

#include "audio_tap.h"
#include "commands/music_folder.h"
#include "utf8.h"

namespace talvora {

namespace {

constexpr std::size_t kMostCodeCharacters = 16;
constexpr int kMostSameNamedFiles = 100;

std::tm local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return local;
}

// The first of "<base>.flac", "<base> (2).flac", ... that does not exist yet.
std::filesystem::path free_file_name(const std::filesystem::path& folder, const std::string& base) {
  std::filesystem::path path = folder / (base + ".flac");
  for (int copy = 2; copy <= kMostSameNamedFiles; ++copy) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) break;
    path = folder / (base + " (" + std::to_string(copy) + ").flac");
  }
  return path;  // the recorder refuses an existing file, so a last clash is an error, not a loss
}

}  // namespace

Result<std::filesystem::path> default_recordings_folder() {
  auto music = music_folder();
  if (!music) return music.error();
  return *music / "Talvora";
}

std::string recording_base_name(const std::tm& local, const std::string& room_code,
                                std::uint32_t room) {
  char when[64];  // room for any int the fields may hold
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d-%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  std::string code;
  for (const char c : room_code) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (safe && code.size() < kMostCodeCharacters) code += c;
  }
  if (code.empty()) code = "room " + std::to_string(room);
  return std::string(when) + " " + code;
}

Result<recording::RecordingStatus> start_recording(AppState& state, const std::string& room_code,
                                                   const RecordingsFolder& folder) {
  const std::shared_ptr<Session> session = state.session.get();
  if (!session || !session->alive()) return Error{kErrorNoSession};
  if (state.recorder->status().recording) return Error{kErrorAlreadyRecording};

  auto target = folder ? folder() : default_recordings_folder();
  if (!target) return target.error();
  std::error_code made;
  std::filesystem::create_directories(*target, made);
  if (made) {
    return Error{"the folder " + utf8::path_text(*target) + " could not be made: " + made.message(),
                 made.value()};
  }
  const auto path =
      free_file_name(*target, recording_base_name(local_time_now(), room_code, session->room()));
  // Bound to the session: its end (a stop, a lost device) finishes the file.
  if (auto started = state.recorder->start(path, steady_now_ns(), session->liveness()); !started) {
    return started.error();
  }
  return state.recorder->status();
}

recording::RecordingStatus stop_recording(AppState& state) {
  (void)state.recorder->stop();  // a failure to finish stays in the status
  return state.recorder->status();
}

recording::RecordingStatus recording_status(AppState& state) {
  return state.recorder->status();
}

void set_partner_level(AppState& state, float level, bool muted) {
  state.partner_level->set(level, muted);
}

}  // namespace talvora
