/*
 * Carries an update from the manifest to the installed program in three calls that build on each
 * other. The check fetches the manifest, compares versions and stores the offer under a new
 * handle. The install copies that offer, downloads to a partial file, verifies it, gives it its
 * final name and hands it to the installer. The restart works only once an install has succeeded,
 * because that is what sets the installer it uses. One mutex guards this shared state, and a
 * second one admits a single install at a time.
 */
#include "update/updater.h"

#include <system_error>

#include "update/https_fetcher.h"
#include "update/minisign_verifier.h"
#include "update/semantic_version.h"

namespace talvora::update {
namespace fs = std::filesystem;
namespace {

// Removes the file when the scope ends, unless kept.
class FileRemover {
 public:
  explicit FileRemover(fs::path path) : path_(std::move(path)) {}
  ~FileRemover() {
    // The error code overload keeps the destructor from throwing; a file that is already gone is
    // no error.
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;

 private:
  fs::path path_;
};

// The trusted comment names the release it was made for ("talvora 0.6.0 linux-x86_64"), so a
// manifest cannot pass an older signed release off as a newer version.
bool names_release(const std::string& comment, const std::string& version,
                   const std::string& platform) {
  // The match is exact, so a comment with any extra text or another platform is refused.
  return comment == "talvora " + version + " " + platform;
}

}  // namespace

std::string no_update_offered(Language language) {
  return say(language, "No hay ninguna actualización disponible", "No update is available");
}

Updater::Updater(UpdateConfig config) : config_(std::move(config)) {}

Result<nlohmann::ordered_json> Updater::check(Language language) {
  if (config_.manifest_url.empty()) return nlohmann::ordered_json(nullptr);
  const HttpsFetcher fetcher(config_.transfer, language);
  auto text = fetcher.fetch_text(config_.manifest_url, config_.max_manifest_bytes);
  if (!text) return text.error();

  // Newer or not is decided on the version alone, so an old manifest without this platform is
  // simply nothing to offer.
  const auto raw = nlohmann::ordered_json::parse(*text, nullptr, false);
  const auto running = SemanticVersion::parse(config_.current_version);
  if (!running)
    return Error{say(language, "versión en marcha no válida: ", "invalid running version: ") +
                 config_.current_version};
  // A version that is missing, not text or malformed is not judged here. It falls through to
  // parse_update_manifest, which returns the proper error.
  if (raw.is_object() && raw.contains("version") && raw["version"].is_string()) {
    const auto offered = SemanticVersion::parse(raw["version"].get<std::string>());
    // An equal version is not an offer either: running 0.5.5 and being offered 0.5.5+build.7 gives
    // null, as the build part is not compared.
    if (offered && *offered <= *running) return nlohmann::ordered_json(nullptr);
  }
  auto manifest = parse_update_manifest(*text, config_.platform, language);
  if (!manifest) return manifest.error();

  // Taken only after the network work, so a slow server does not hold up other callers. The first
  // offer gets handle 1, and each new one makes earlier handles invalid.
  std::lock_guard lock(mutex_);
  offer_ = *manifest;
  ++handle_;
  return nlohmann::ordered_json{
      {"version", manifest->version}, {"currentVersion", config_.current_version},
      {"date", manifest->pub_date},   {"body", manifest->notes},
      {"rawJson", manifest->raw},     {"handle", handle_}};
}

Status Updater::install(std::optional<std::int64_t> handle, Language language,
                        const Progress& progress) {
  // Trying the lock makes a second install fail at once instead of waiting. It is held until this
  // function returns.
  std::unique_lock busy(install_mutex_, std::try_to_lock);
  if (!busy)
    return Error{say(language, "ya se está instalando una actualización",
                     "an update is already being installed")};
  std::optional<UpdateManifest> offer;
  {
    // The offer is copied, so a check that stores a newer one meanwhile cannot change the version,
    // address or signature used below.
    std::lock_guard lock(mutex_);
    if (offer_ && (!handle || *handle == handle_)) offer = offer_;
  }
  if (!offer) return Error{no_update_offered(language)};

  // The key and the installer are prepared first, so a problem with either shows before anything
  // is downloaded.
  auto verifier = MinisignVerifier::from_public_key(config_.public_key, language);
  if (!verifier) return verifier.error();
  auto installer = ReleaseInstaller::for_this_program(language);
  if (!installer) return installer.error();

  std::error_code error;
  fs::create_directories(installer->root(), error);
  if (error)
    return Error::os(
        say(language, "no se puede crear ", "cannot create ") + installer->root().string(),
        error.value());
  const fs::path release = installer->release_file(offer->version);
  // The partial file sits beside its final name, so the rename below stays within one folder.
  fs::path partial = release;
  partial += ".part";
  {
    // Declared before the download so that every early return in this block deletes the partial
    // file. After a successful rename there is nothing left under that name to remove.
    FileRemover remove_partial(partial);
    const HttpsFetcher fetcher(config_.transfer, language);
    if (auto done =
            fetcher.download(offer->release.url, partial, config_.max_release_bytes, progress);
        !done)
      return done;
    auto comment =
        verifier->verify_file(partial, offer->release.signature, config_.max_release_bytes);
    if (!comment) return comment.error();
    // A valid signature is not enough: a file signed as "talvora 0.5.0 linux-x86_64" is refused
    // when the offer is 0.6.0.
    if (!names_release(*comment, offer->version, config_.platform))
      return Error{say(language, "la firma es de otra versión (\"",
                       "the signature is for another release (\"") +
                   *comment +
                   say(language, "\"), no de la " + offer->version + " para ",
                       "\"), not for " + offer->version + " on ") +
                   config_.platform};
    // Comes after both checks, so only a verified file ever gets the release name.
    fs::rename(partial, release, error);
    if (error)
      return Error::os(say(language, "no se puede guardar ", "cannot keep ") + release.string(),
                       error.value());
  }
  // The remover above covers only the partial name, so a failed install has to delete the renamed
  // file itself.
  if (auto installed = installer->install(release, offer->version); !installed) {
    fs::remove(release, error);
    return installed;
  }
  std::lock_guard lock(mutex_);
  // Set only on success; until then restart reports that no update has been installed.
  installed_ = std::move(*installer);
  return {};
}

Status Updater::restart(Language language) {
  std::lock_guard lock(mutex_);
  if (!installed_)
    return Error{
        say(language, "no se ha instalado ninguna actualización", "no update has been installed")};
  return installed_->start_installed();
}

}  // namespace talvora::update
