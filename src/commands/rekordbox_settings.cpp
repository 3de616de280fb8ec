#include "commands/rekordbox_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commands/unicode_text.h"

namespace talvora {

namespace {

Error os_error(int code) {
  return Error::os(std::strerror(code), code);
}

class Descriptor {
 public:
  explicit Descriptor(int value) : value_(value) {}
  ~Descriptor() {
    if (value_ >= 0) close(value_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return value_; }

 private:
  int value_;
};

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::filesystem::path> roaming_folder() {
  const char* value = std::getenv("APPDATA");
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::filesystem::path(value);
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
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return os_error(errno);
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t count = read(file.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (count == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  if (!is_valid_utf8(bytes)) return Error{"stream did not contain valid UTF-8"};
  return bytes;
}

std::string replace_all(const std::string& text, const std::string& find,
                        const std::string& replacement) {
  if (find.empty()) return text;
  std::string result;
  result.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(find, from)) != std::string::npos; from = at + find.size()) {
    result.append(text, from, at - from);
    result.append(replacement);
  }
  result.append(text, from, std::string::npos);
  return result;
}

Status replace_settings_file(const std::filesystem::path& path, const std::string& content) {
  auto temporary = path;
  temporary.replace_extension("settings.tmp");
  {
    Descriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return os_error(errno);
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t count = write(file.get(), content.data() + written, content.size() - written);
      if (count < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (count == 0) return Error{"failed to write whole buffer"};
      written += static_cast<std::size_t>(count);
    }
    // On disk before the rename: a power cut must never leave an empty settings file behind.
    if (fsync(file.get()) != 0) return os_error(errno);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return os_error(errno);
  // Make the rename itself durable; the file is already replaced, so a failure here is moot.
  Descriptor folder(open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) fsync(folder.get());
  return {};
}

}  // namespace talvora
