/*
 * Keeps all secrets in one JSON object on disk. Nothing is cached: each call reads the whole file,
 * and a change edits the parsed object and writes everything back through a temporary file that is
 * renamed over the old one. One mutex covers each call from its read to its write. A file that
 * cannot be read or parsed stops save and erase before they write, so its content is left as it
 * was.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lib/file_descriptor_posix.h"
#include "secrets/secret_store.h"

namespace talvora::secrets {

namespace {

using Json = nlohmann::json;

Error os_error(const std::string& what, int code) {
  return Error::os(what + ": " + std::strerror(code), code);
}

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

  Status save(const std::string& key, const std::string& secret) override {
    // Held across both read and write: otherwise two threads saving different keys could start
    // from the same content, and the later write would drop the earlier key.
    std::lock_guard lock(mutex_);
    auto secrets = read();
    if (!secrets) return secrets.error();
    (*secrets)[key] = secret;
    return write(*secrets);
  }

  Result<std::optional<std::string>> load(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto secrets = read();
    if (!secrets) return secrets.error();
    const auto found = secrets->find(key);
    // A value that is not a string counts as nothing kept, since get<std::string>() would throw on
    // it.
    if (found == secrets->end() || !found->is_string()) return std::optional<std::string>{};
    return std::optional<std::string>{found->get<std::string>()};
  }

  Status erase(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto secrets = read();
    if (!secrets) return secrets.error();
    // Nothing was removed, so the file is neither rewritten nor created.
    if (secrets->erase(key) == 0) return {};
    return write(*secrets);
  }

  const char* kind() const override { return "file"; }

 private:
  // An object of key → secret; empty when there is no file yet.
  Result<Json> read() const {
    FileDescriptor file(open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
      // No file yet is the normal state before the first save, which then starts from an empty
      // object.
      if (errno == ENOENT) return Json::object();
      return os_error("cannot read the password file", errno);
    }
    std::string bytes;
    char chunk[4096];
    for (;;) {
      const ssize_t count = ::read(file.get(), chunk, sizeof chunk);
      if (count < 0) {
        if (errno == EINTR) continue;
        return os_error("cannot read the password file", errno);
      }
      if (count == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(count));
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object. The
    // check below therefore catches broken JSON, an empty file and valid JSON of another kind such
    // as [1].
    Json secrets = Json::parse(bytes, nullptr, false);
    // The message names the file, never its content.
    if (!secrets.is_object()) return Error{"the password file is damaged: " + file_.string()};
    return secrets;
  }

  Status write(const Json& secrets) const {
    const auto folder = file_.parent_path();
    // The usual case needs one mkdir. If it fails because parents are missing, they are made first
    // with default modes, and the second mkdir still gives the last folder 0700.
    if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      std::error_code ignored;
      std::filesystem::create_directories(folder.parent_path(), ignored);
      if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return os_error("cannot make the password folder", errno);
      }
    }
    // By default dump throws on text that is not valid UTF-8; the replace handler substitutes such
    // bytes instead.
    const std::string content = secrets.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Beside the target, because rename replaces a file atomically only within one file system.
    // The process id keeps two processes from writing to the same temporary file.
    const std::filesystem::path temporary =
        file_.string() + ".tmp-" + std::to_string(static_cast<long>(getpid()));
    {
      // 0600 from its creation: the secrets are never readable by anyone else, not even briefly.
      FileDescriptor file(
          open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file.get() < 0) return os_error("cannot write the password file", errno);
      // A left-over temporary file of this process keeps its mode through O_TRUNC.
      if (fchmod(file.get(), 0600) != 0) return os_error("cannot write the password file", errno);
      std::size_t written = 0;
      // write may take fewer bytes than asked: if 4096 of 6000 go out, the next turn sends the
      // remaining 1904 from offset 4096.
      while (written < content.size()) {
        const ssize_t count =
            ::write(file.get(), content.data() + written, content.size() - written);
        if (count < 0) {
          if (errno == EINTR) continue;
          std::remove(temporary.c_str());
          return os_error("cannot write the password file", errno);
        }
        written += static_cast<std::size_t>(count);
      }
      // The data must reach the disk before the rename, or a crash could leave the final name on
      // an incomplete file.
      if (fsync(file.get()) != 0) {
        const int code = errno;
        std::remove(temporary.c_str());
        return os_error("cannot write the password file", code);
      }
    }
    if (std::rename(temporary.c_str(), file_.c_str()) != 0) {
      const int code = errno;
      std::remove(temporary.c_str());
      return os_error("cannot replace the password file", code);
    }
    // Syncing the folder makes the rename itself durable. It is best effort: the new file is
    // already in place, so a failure here is not reported.
    FileDescriptor directory(
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) fsync(directory.get());
    return {};
  }

  const std::filesystem::path file_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<SecretStore> file_secret_store(std::filesystem::path file) {
  return std::make_unique<FileSecretStore>(std::move(file));
}

}  // namespace talvora::secrets

#endif  // _WIN32
