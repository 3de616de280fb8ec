// HTTPS transfers of the updater (libcurl): https only, redirects included; certificate
// verification always on, optionally against a pinned CA file; a connect time limit and a low-speed
// limit so that a stalled server fails the transfer instead of hanging it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "result.h"

namespace talvora::update {

struct TransferLimits {
  std::string ca_file;  // empty: the system's trust store
  long connect_seconds = 15;
  long stall_seconds = 30;  // fail when under 1 byte/s for this long
};

class HttpsFetcher {
 public:
  using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

  explicit HttpsFetcher(TransferLimits limits);

  Result<std::string> fetch_text(const std::string& url, std::uint64_t max_bytes) const;
  // Writes the body to `file` (created or truncated). The caller removes it on failure.
  Status download(const std::string& url, const std::filesystem::path& file,
                  std::uint64_t max_bytes, const Progress& progress) const;

 private:
  TransferLimits limits_;
};

}  // namespace talvora::update
