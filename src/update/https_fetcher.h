// HTTPS transfers of the updater (libcurl): https only, redirects included; certificate
// verification always on, against the system's CAs or, when one is pinned, that CA alone; a
// connect time limit, a low-speed limit so that a stalled server fails the transfer, and an
// overall limit so that a server trickling bytes cannot keep it going forever.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "result.h"
#include "update/update_language.h"

namespace talvora::update {

struct TransferLimits {
  // PEM of the CA the update host's certificate must chain to; empty: the system's CAs.
  std::string pinned_ca_pem;
  // Test builds only: a CA folder that stands in for the system's.
  std::string system_ca_folder;
  long connect_seconds = 15;
  long stall_seconds = 30;  // fail when under 1 byte/s for this long
  // The manifest is a few kilobytes: a minute is ample on any working line, and the check runs
  // unseen in the background.
  long manifest_seconds = 60;
  // A release of some tens of megabytes takes minutes on a slow line; half an hour bounds how
  // long the banner can say "updating" while a host trickles.
  long download_seconds = 30 * 60;
};

class HttpsFetcher {
 public:
  using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

  HttpsFetcher(TransferLimits limits, Language language);

  // The manifest: within `manifest_seconds`.
  Result<std::string> fetch_text(const std::string& url, std::uint64_t max_bytes) const;
  // Writes the body to `file` (created or truncated) within `download_seconds`. The caller
  // removes the file on failure.
  Status download(const std::string& url, const std::filesystem::path& file,
                  std::uint64_t max_bytes, const Progress& progress) const;

 private:
  TransferLimits limits_;
  Language language_;
};

}  // namespace talvora::update
