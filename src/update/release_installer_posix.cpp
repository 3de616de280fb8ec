/*
 * Installs a release archive under a per-user root and starts it. for_this_program finds that root
 * by checking where the running program lives. install unpacks into a hidden staging folder,
 * renames it to the version's name and then switches the "current" link, which start_installed
 * follows. remove_previous later clears the other version folders, so it belongs after the new
 * version has started.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "update/release_installer.h"

extern char** environ;

namespace talvora::update {
namespace fs = std::filesystem;
namespace {

constexpr const char* kProgram = "talvora";

// Takes the arguments by value because argv points into them and needs writable characters; they
// must not change before the spawn.
Status run_and_wait(std::vector<std::string> arguments, Language language) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks the program up in PATH and returns the error number itself, so errno is not
  // consulted.
  if (const int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ))
    return Error::os(say(language, "no se pudo ejecutar ", "could not run ") + argv[0] + ": " +
                         std::strerror(error),
                     error);
  int status = 0;
  // A signal handled by this process can interrupt the wait; without the retry, `status` would be
  // read before the child had ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error{std::string(argv[0]) + say(language, " falló al desempaquetar la actualización",
                                            " failed to unpack the update")};
  return {};
}

// Empty when HOME is unset or empty, which for_this_program treats as not installed per user.
fs::path per_user_root() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return fs::path(home) / ".local" / "opt" / kProgram;
}

}  // namespace

Result<ReleaseInstaller> ReleaseInstaller::for_this_program(Language language) {
  std::error_code error;
  const fs::path root = per_user_root();
  // Resolves the "current" link too: a copy started as current/talvora appears as
  // <root>/0.6.0/talvora, whose grandparent is the root.
  const fs::path program = fs::canonical("/proc/self/exe", error);
  // Links in the home path are resolved here as well, or the comparison would fail for a linked
  // home. The weak form accepts a root that does not exist.
  const fs::path canonical_root = root.empty() ? fs::path() : fs::weakly_canonical(root, error);
  if (root.empty() || program.empty() || program.parent_path().parent_path() != canonical_root)
    return Error{say(language,
                     "esta copia no se instaló con el instalador por usuario: " + program.string() +
                         " no está en " + root.string() +
                         ", así que no puede actualizarse sola: actualízala por donde la "
                         "instalaste (el gestor de paquetes del sistema, o compilando de nuevo el "
                         "código)",
                     "this copy was not installed per user: " + program.string() + " is not in " +
                         root.string() +
                         ", so it cannot update itself: update it the way it was installed (the "
                         "system's package manager, or building the code again)")};
  return ReleaseInstaller(canonical_root, language);
}

fs::path ReleaseInstaller::release_file(const std::string& version) const {
  return root_ / ("talvora-" + version + ".tar.gz");
}

Status ReleaseInstaller::install(const fs::path& verified_release, const std::string& version) {
  std::error_code error;
  // Inside the root, so the later rename stays within one folder; the leading dot makes
  // remove_previous skip it.
  const fs::path staging = root_ / ("." + version + ".staging");
  const fs::path target = root_ / version;
  // Files left by an interrupted install would otherwise mix with the new ones.
  fs::remove_all(staging, error);
  fs::create_directories(staging, error);
  if (error)
    return Error::os(say(language_, "no se puede crear ", "cannot create ") + staging.string() +
                         ": " + error.message(),
                     error.value());
  // The arguments go to tar without a shell, so spaces in paths need no quoting. With
  // --no-same-owner the files belong to the user running this, even for root.
  Status unpacked = run_and_wait(
      {"tar", "-xzf", verified_release.string(), "-C", staging.string(), "--no-same-owner"},
      language_);
  if (unpacked && access((staging / kProgram).c_str(), X_OK) != 0)
    unpacked = Error{
        say(language_, "el archivo de la versión " + version, "the archive of version " + version) +
        say(language_, " no contiene el programa talvora",
            " does not contain the talvora program")};
  // Up to here neither the version's folder nor "current" has been touched, so dropping the
  // staging folder undoes everything.
  if (!unpacked) {
    fs::remove_all(staging, error);
    return unpacked;
  }
  // A rename cannot replace a folder that has content, so installing the same version again needs
  // the old one gone.
  fs::remove_all(target, error);
  fs::rename(staging, target, error);
  if (error) {
    fs::remove_all(staging, error);
    return Error::os(say(language_, "no se puede instalar en ", "cannot install into ") +
                         target.string() + ": " + error.message(),
                     error.value());
  }
  // A new link renamed over the old one: "current" always names a complete version.
  const fs::path next_link = root_ / ".current.new";
  // Creating a link fails if the name exists, as it would after an interrupted switch.
  fs::remove(next_link, error);
  // The link holds just the version name, which resolves relative to the root.
  fs::create_directory_symlink(version, next_link, error);
  if (!error) fs::rename(next_link, root_ / "current", error);
  if (error)
    return Error::os(say(language_, "no se puede activar la versión ", "cannot activate version ") +
                         version + ": " + error.message(),
                     error.value());
  // Done last and its error ignored: a leftover archive does not undo a finished install.
  fs::remove(verified_release, error);
  return {};
}

Status ReleaseInstaller::start_installed() const {
  const std::string program = (root_ / "current" / kProgram).string();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the new version outlives this process and its terminal group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (error)
    return Error::os(say(language_, "no se pudo iniciar ", "could not start ") + program + ": " +
                         std::strerror(error),
                     error);
  return {};
}

void ReleaseInstaller::remove_previous() const {
  std::error_code error;
  // Paths are compared as text below, so root_ must be canonical, as for_this_program makes it. If
  // 0.6.0 is running and "current" names 0.6.1, both stay and 0.5.5 goes.
  const fs::path running = fs::canonical("/proc/self/exe", error).parent_path();
  const fs::path current = fs::weakly_canonical(root_ / "current", error);
  for (const auto& entry : fs::directory_iterator(root_, error)) {
    const fs::path path = entry.path();
    // is_directory() follows links, so "current" has to be excluded by is_symlink().
    if (!entry.is_directory() || entry.is_symlink() || path.filename().string()[0] == '.') continue;
    if (path == running || path == current) continue;
    fs::remove_all(path, error);
  }
}

}  // namespace talvora::update
