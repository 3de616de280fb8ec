// The release manifest (latest.json): the offered version, its notes and date, and for each
// platform the release file's address and its minisign signature.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"
#include "update/update_language.h"

namespace talvora::update {

struct PlatformRelease {
  std::string url;        // https only
  std::string signature;  // the minisign signature file's text
};

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  PlatformRelease release;     // the entry of the platform asked for
  nlohmann::ordered_json raw;  // the manifest as received
};

// Reads the manifest and picks the entry of `platform` (e.g. "linux-x86_64"); errors read in
// `language`.
Result<UpdateManifest> parse_update_manifest(std::string_view text, const std::string& platform,
                                             Language language);

}  // namespace talvora::update
