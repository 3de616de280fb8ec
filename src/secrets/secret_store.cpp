/*
 * Implements the in-memory store, a map guarded by a mutex whose content goes with the object, and
 * the function that builds a broadcast server's key.
 */
#include "secrets/secret_store.h"

#include <nlohmann/json.hpp>

namespace talvora::secrets {

Status MemorySecretStore::save(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mutex_);
  secrets_[key] = secret;
  return {};
}

Result<std::optional<std::string>> MemorySecretStore::load(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = secrets_.find(key);
  if (found == secrets_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

Status MemorySecretStore::erase(const std::string& key) {
  std::lock_guard lock(mutex_);
  secrets_.erase(key);
  return {};
}

std::string broadcast_secret_key(const std::string& url, const std::string& mount,
                                 const std::string& user) {
  // JSON quoting keeps the parts apart: "a b", "c" and "a", "b c" would look alike if joined by
  // spaces, but give ["a b","c",…] and ["a","b c",…].
  return "broadcast " + nlohmann::json::array({url, mount, user})
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace talvora::secrets
