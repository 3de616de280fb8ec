/*
 * Keeps the user's secrets in the Secret Service through libsecret, or in the JSON file store when
 * the service cannot be used. Each operation first passes through use_service(), which makes the
 * choice once and remembers it, then goes to the service functions or to the fallback store. The
 * libsecret calls are synchronous, so any operation may block while the service responds.
 */
#ifndef _WIN32

#include <libsecret/secret.h>

#include <cstdlib>

#include "lib/app_config.h"
#include "secrets/secret_store.h"

namespace talvora::secrets {

namespace {

// Static because libsecret gets a pointer to it. Entries are told apart by the single "key"
// attribute; the null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.talvora.app.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// The service's message; never the secret (libsecret's errors do not carry it).
Error service_error(const char* what, GError* error) {
  // Takes over the GError: the message is copied into the result before the error is freed, so
  // callers must not touch it afterwards.
  Error result{std::string(what) + ": " + (error ? error->message : "unknown failure"),
               error ? error->code : 0};
  if (error) g_error_free(error);
  return result;
}

Status store_in_service(const std::string& key, const std::string& secret) {
  GError* error = nullptr;
  const std::string label = std::string(config::kProductName) + " " + key;
  // An item with the same attributes is replaced, so saving a key twice leaves one entry. The
  // label is only for display, and the last nullptr ends the attribute list.
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                  secret.c_str(), nullptr, &error, "key", key.c_str(), nullptr)) {
    return service_error("the Secret Service did not keep the password", error);
  }
  return {};
}

Result<std::optional<std::string>> lookup_in_service(const std::string& key) {
  GError* error = nullptr;
  gchar* found =
      secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
  // A null result means either a failure or no entry, so the error has to be looked at first.
  if (error) return service_error("the Secret Service did not answer", error);
  if (!found) return std::optional<std::string>{};
  std::optional<std::string> secret{std::string(found)};
  // Wipes the memory before releasing it, which g_free would not do.
  secret_password_free(found);
  return secret;
}

Status clear_in_service(const std::string& key) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
  // The call's return value is also false when nothing matched, so only a set error counts as
  // failure.
  if (error) return service_error("the Secret Service did not forget the password", error);
  return {};
}

// Decides on first use: the Secret Service when a session bus is named and the service answers
// a lookup, else the file. Asking at start-up would block the program on a slow bus.
class UserSecretStore final : public SecretStore {
 public:
  explicit UserSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

  Status save(const std::string& key, const std::string& secret) override {
    if (!use_service()) return fallback_->save(key, secret);
    return store_in_service(key, secret);
  }
  Result<std::optional<std::string>> load(const std::string& key) override {
    if (!use_service()) return fallback_->load(key);
    return lookup_in_service(key);
  }
  Status erase(const std::string& key) override {
    if (!use_service()) return fallback_->erase(key);
    return clear_in_service(key);
  }
  const char* kind() const override {
    // During the first use this waits until the choice is made, because use_service() holds the
    // mutex throughout its lookup.
    std::lock_guard lock(mutex_);
    if (!decided_) return "undecided";
    return fallback_ ? "file" : "secret-service";
  }

 private:
  // Concurrent first callers wait here for one shared decision. fallback_ does not change after
  // it, so the operations can use it without the mutex.
  bool use_service() {
    std::lock_guard lock(mutex_);
    if (!decided_) {
      decided_ = true;
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      // Without a bus address the service is not contacted at all. An empty result for "probe"
      // still counts as an answer; only an error selects the file.
      const bool answers = bus != nullptr && *bus != '\0' && lookup_in_service("probe").ok();
      if (!answers) fallback_ = file_secret_store(file_);
    }
    return fallback_ == nullptr;
  }

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  bool decided_ = false;
  // Null both before the decision and when the service was chosen, so decided_ must be read along
  // with it.
  std::unique_ptr<SecretStore> fallback_;
};

// Beside the web view's data (the page's settings): the folder app/shell/storage_paths.h names.
std::filesystem::path data_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require.
  if (data_home != nullptr && std::filesystem::path(data_home).is_absolute()) {
    return std::filesystem::path(data_home) / config::kIdentifier;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".local/share" / config::kIdentifier;
}

}  // namespace

std::unique_ptr<SecretStore> user_secret_store() {
  return std::make_unique<UserSecretStore>(data_folder() / "secrets.json");
}

}  // namespace talvora::secrets

#endif  // _WIN32
