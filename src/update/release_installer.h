// Puts a verified release in place and starts it. Linux: the release archive is unpacked into
// ~/.local/opt/talvora/<version> and the "current" link is switched to it in one rename; the
// previous version stays until the new one has started. Windows: the verified installer is kept
// and run silently ("/S") when the program restarts, once this process is on its way out.
#pragma once

#include <filesystem>
#include <string>

#include "result.h"
#include "update/update_language.h"

namespace talvora::update {

class ReleaseInstaller {
 public:
  // The installer for the running copy; fails with how to update it when this copy cannot be
  // updated in place (Linux: not installed per user, e.g. a build tree or a system package).
  // Its errors read in `language`.
  static Result<ReleaseInstaller> for_this_program(Language language = Language::spanish);

  explicit ReleaseInstaller(std::filesystem::path root, Language language = Language::spanish)
      : root_(std::move(root)), language_(language) {}

  const std::filesystem::path& root() const { return root_; }
  // Where the release file of `version` is kept once verified; it is downloaded beside it.
  std::filesystem::path release_file(const std::string& version) const;

  Status install(const std::filesystem::path& verified_release, const std::string& version);

  // Starts the installed version (Windows: the staged installer) without waiting for it.
  Status start_installed() const;

  // Called by a version that has started: Linux removes the versions other than the running and
  // the current one; Windows removes staged installers. Failures are ignored.
  void remove_previous() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path staged_;  // Windows: the installer to run on restart
  Language language_;
};

}  // namespace talvora::update
