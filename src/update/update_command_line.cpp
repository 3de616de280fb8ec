/*
 * Runs one update option from start to finish and turns the outcome into an exit code: 0 for
 * success or nothing to do, 1 for an error printed on standard error. Both options first ask the
 * Updater for an offer. Checking prints that offer on standard output, while installing passes on
 * to the same Updater object, which remembers the offer it has just made.
 */
#include "update/update_command_line.h"

#include <cstdio>

#include "update/updater.h"

namespace talvora::update {
namespace {

int fail(const Error& error) {
  std::fprintf(stderr, "talvora: %s\n", error.message.c_str());
  return 1;
}

}  // namespace

std::optional<int> run_update_command(const std::string& argument,
                                      const std::string& current_version) {
  // Tested before the settings are gathered, so any other argument costs nothing and is left to
  // the caller.
  if (argument != "--check-update" && argument != "--install-update") return std::nullopt;
  return run_update_command(argument, UpdateConfig::from_build_and_environment(current_version));
}

std::optional<int> run_update_command(const std::string& argument, UpdateConfig config) {
  if (argument != "--check-update" && argument != "--install-update") return std::nullopt;
  // Both values are copied out because the configuration is moved into the updater below.
  const Language language = config.language;
  const std::string current_version = config.current_version;
  Updater updater(std::move(config));
  auto offer = updater.check(language);
  if (!offer) return fail(offer.error());
  if (argument == "--check-update") {
    std::printf("%s\n", offer->dump().c_str());
    return 0;
  }
  if (offer->is_null()) {
    std::fprintf(stderr, "talvora: %s\n",
                 say(language, current_version + " ya es la última versión",
                     current_version + " is the latest version")
                     .c_str());
    return 0;
  }
  const std::string version = (*offer)["version"].get<std::string>();
  std::fprintf(
      stderr, "talvora: %s\n",
      say(language, "descargando la versión " + version, "downloading version " + version).c_str());
  // Progress prints once per ten percent. As -1 / 10 is 0 in integer division, 7% prints nothing,
  // 12% prints, 19% is skipped and 20% prints.
  int shown = -1;
  const auto progress = [&shown](std::uint64_t received, std::uint64_t total) {
    // A total of zero gives no percentage and would divide by zero.
    if (total == 0) return;
    const int percent = static_cast<int>(received * 100 / total);
    if (percent / 10 == shown / 10) return;
    shown = percent;
    std::fprintf(stderr, "talvora: %d%%\n", percent);
  };
  // Without a handle, install takes the latest offer, the one check stored above.
  if (auto installed = updater.install(std::nullopt, language, progress); !installed)
    return fail(installed.error());
#ifdef _WIN32
  // Windows installs by running the verified installer, once this process has let go of the
  // program; it then starts the new version.
  if (auto started = updater.restart(language); !started) return fail(started.error());
#endif
  std::fprintf(stderr, "talvora: %s\n",
               say(language, "versión " + version + " verificada e instalada",
                   "version " + version + " verified and installed")
                   .c_str());
  return 0;
}

}  // namespace talvora::update
