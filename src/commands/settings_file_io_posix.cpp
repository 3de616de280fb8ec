/*
 * Reads, probes and replaces files through POSIX calls, on systems other than Windows. Errors are
 * built from errno, and opened descriptors sit in a FileDescriptor, so early returns close them
 * too. Replacing a file depends on its order: write the temporary, fsync it, close it, rename it,
 * then fsync the folder.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "commands/settings_file_io.h"
#include "lib/file_descriptor_posix.h"
#include "utf8.h"

namespace talvora {

namespace {

Error os_error(int code) {
  return Error::os(std::strerror(code), code);
}

}  // namespace

std::optional<std::filesystem::path> folder_from_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::filesystem::path(value);
}

// stat follows symbolic links, so a dangling link gives false; a folder gives true.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return os_error(errno);
  std::string bytes;
  char chunk[16384];
  for (;;) {
    // A short read is fine, since only a count of 0 ends the loop. A folder can be opened
    // read-only but fails here.
    const ssize_t count = read(file.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (count == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  return bytes;
}

Status write_then_replace(const std::filesystem::path& temporary, const std::filesystem::path& path,
                          const std::string& content) {
  {
    FileDescriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return os_error(errno);
    std::size_t written = 0;
    while (written < content.size()) {
      // write may take only part: if 4096 of 10000 bytes go first, the next call starts at offset
      // 4096 with 5904 left.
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
  // rename does not work across file systems, so both paths must be on the same one.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return os_error(errno);
  // Make the rename itself durable; the file is already replaced, so a failure here is moot.
  FileDescriptor folder(open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) fsync(folder.get());
  return {};
}

}  // namespace talvora

#endif  // _WIN32
