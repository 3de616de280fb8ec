/*
 * Does the same file and environment work through the wide-character Win32 calls. Text is
 * converted at the edges, handles are closed by FileHandle, and failures carry the thread's last
 * error code. A file is replaced by writing and flushing a temporary, closing it, and only then
 * moving it.
 */
#ifdef _WIN32

#include <windows.h>

#include <algorithm>

#include "commands/settings_file_io.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_error.h"

namespace talvora {

namespace {

// Call this right after the failed call, before another one can overwrite the code. In a return
// statement it runs before FileHandle's destructor closes the handle.
Error last_error() {
  return platform::windows::os_error(GetLastError());
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE value) : value_(value) {}
  ~FileHandle() {
    if (valid()) CloseHandle(value_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null, so a null test would
  // miss it.
  bool valid() const { return value_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return value_; }

 private:
  HANDLE value_;
};

}  // namespace

std::optional<std::filesystem::path> folder_from_environment(const char* variable) {
  const auto name = platform::windows::to_wide(variable);
  if (!name) return std::nullopt;
  // The first call returns the size with the terminator, the second the length without it: for
  // "C:\cfg" 7, then 6.
  const DWORD size = GetEnvironmentVariableW(name->c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name->c_str(), value.data(), size);
  // A length of at least size means the variable grew between the two calls and the buffer was not
  // filled. An empty value gives 0 and counts as none.
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  // Only valid UTF-16 names a folder that the rest of the program can print and compare.
  if (!platform::windows::to_utf8(value)) return std::nullopt;
  return std::filesystem::path(value);
}

bool metadata_readable(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  // Sharing everything lets other programs write, rename or delete the file while it is being
  // read.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return last_error();
  std::string bytes;
  char chunk[16384];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.get(), chunk, sizeof chunk, &count, nullptr)) return last_error();
    if (count == 0) break;
    bytes.append(chunk, count);
  }
  return bytes;
}

Status write_then_replace(const std::filesystem::path& temporary, const std::filesystem::path& path,
                          const std::string& content) {
  {
    // Share mode 0 keeps others out while writing. It would also block the move below, so the
    // enclosing block closes the handle first.
    FileHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error();
    std::size_t written = 0;
    while (written < content.size()) {
      // WriteFile takes a 32-bit count, so each call is capped at 1 MiB: 2500000 bytes go as
      // 1048576, 1048576 and 402848.
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1 << 20));
      DWORD count = 0;
      if (!WriteFile(file.get(), content.data() + written, chunk, &count, nullptr)) {
        return last_error();
      }
      if (count == 0) return Error{"failed to write whole buffer"};
      written += count;
    }
    // On disk before the move: a power cut must never leave an empty settings file behind.
    if (!FlushFileBuffers(file.get())) return last_error();
  }
  // Unlike rename() on POSIX, a plain move onto an existing file fails on Windows.
  if (!MoveFileExW(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return {};
}

}  // namespace talvora

#endif  // _WIN32
