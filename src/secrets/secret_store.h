// Passwords kept for the user by the system's own secret store: the Windows Credential Manager,
// on Linux the Secret Service (libsecret) when a session bus offers one, else a file only the user
// may read. A secret is never logged and never leaves through an answer or a report.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "result.h"

namespace talvora::secrets {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Replaces what `key` held.
  virtual Status save(const std::string& key, const std::string& secret) = 0;
  // None when nothing is kept under `key`.
  virtual Result<std::optional<std::string>> load(const std::string& key) = 0;
  // Fine when nothing is kept under `key`.
  virtual Status erase(const std::string& key) = 0;
  // "memory", "file", "secret-service" or "credential-manager"; the Linux user store says
  // "undecided" until its first use has chosen between the Secret Service and the file.
  virtual const char* kind() const = 0;
};

// For tests and for a process that has nowhere to keep secrets.
class MemorySecretStore final : public SecretStore {
 public:
  Status save(const std::string& key, const std::string& secret) override;
  Result<std::optional<std::string>> load(const std::string& key) override;
  Status erase(const std::string& key) override;
  const char* kind() const override { return "memory"; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

// A broadcast server's identity: its address, mount and user (a server has one password per
// mount and user). Unambiguous whatever characters the parts hold.
std::string broadcast_secret_key(const std::string& url, const std::string& mount,
                                 const std::string& user);

#ifndef _WIN32
// A JSON file readable by the user alone (0600), replaced whole (temporary file and rename) on
// every change. Its folder is made (0700) when missing.
std::unique_ptr<SecretStore> file_secret_store(std::filesystem::path file);
#endif

// The user's store. Linux: the Secret Service when DBUS_SESSION_BUS_ADDRESS is set and the service
// answers, else `file_secret_store` in the folder where the application keeps its data
// ($XDG_DATA_HOME or ~/.local/share, under the application's identifier). Windows: the Credential
// Manager. Cheap to make: nothing is asked of the system before the first use, and the choice
// then holds for the life of the process.
std::unique_ptr<SecretStore> user_secret_store();

}  // namespace talvora::secrets
