// The self-update: checks the manifest for a newer version, and downloads, verifies and installs
// the offered release. Safe to call from several threads; one install runs at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"
#include "update/release_installer.h"
#include "update/update_config.h"
#include "update/update_manifest.h"

namespace talvora::update {

// What install answers when nothing is offered.
std::string no_update_offered(Language language);

class Updater {
 public:
  using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

  explicit Updater(UpdateConfig config);

  // null when nothing newer is offered (or no manifest is configured); otherwise the offer:
  // version, currentVersion, date, body, rawJson and the handle that install takes.
  Result<nlohmann::ordered_json> check(Language language);

  // Installs the offer of `handle` (the latest offer when absent). On any failure the temporary
  // download is gone and the installed program is as it was. Errors read in `language`.
  Status install(std::optional<std::int64_t> handle, Language language,
                 const Progress& progress = {});

  // Starts the installed version; the caller then ends this process.
  Status restart(Language language);

  // The user's language, in which messages read unless the caller names another.
  Language language() const { return config_.language; }

 private:
  UpdateConfig config_;
  std::mutex mutex_;  // guards the offer and the installer
  std::optional<UpdateManifest> offer_;
  std::int64_t handle_ = 0;
  std::optional<ReleaseInstaller> installed_;
  std::mutex install_mutex_;
};

}  // namespace talvora::update
