#include "update/https_fetcher.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace talvora::update {
namespace {

struct Sink {
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  bool write_failed = false;
  const HttpsFetcher::Progress* progress = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  if (sink->received + length > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->received += length;
  if (sink->text) sink->text->append(data, length);
  if (sink->file && std::fwrite(data, 1, length, sink->file) != length) {
    sink->write_failed = true;
    return 0;
  }
  return length;
}

int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->progress && *sink->progress)
    (*sink->progress)(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total));
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

Status perform(const std::string& url, const TransferLimits& limits, Sink& sink) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error{"no se pudo preparar la descarga (libcurl)"};
  CURL* handle = curl.get();
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  // https from the first request to the last redirect: a plain-HTTP hop is refused, not followed.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, limits.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_bytes));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Talvora-updater");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, sink.progress ? 0L : 1L);

  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) return {};
  const std::string where = " (" + url + ")";
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return Error{"la descarga supera el tamaño permitido" + where};
  if (sink.write_failed) return Error{"no se pudo escribir la descarga en el disco" + where};
  if (code == CURLE_UNSUPPORTED_PROTOCOL)
    return Error{"la descarga se redirige a una dirección que no es https" + where};
  if (code == CURLE_OPERATION_TIMEDOUT)
    return Error{"el servidor de actualizaciones no responde" + where};
  if (code == CURLE_PARTIAL_FILE) return Error{"la descarga quedó incompleta" + where};
  std::string message = "no se pudo descargar" + where + ": " + curl_easy_strerror(code);
  if (detail[0]) message += std::string(": ") + detail;
  return Error{message, static_cast<long>(code)};
}

}  // namespace

HttpsFetcher::HttpsFetcher(TransferLimits limits) : limits_(std::move(limits)) {}

Result<std::string> HttpsFetcher::fetch_text(const std::string& url,
                                             std::uint64_t max_bytes) const {
  std::string text;
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.text = &text;
  if (auto done = perform(url, limits_, sink); !done) return done.error();
  return text;
}

Status HttpsFetcher::download(const std::string& url, const std::filesystem::path& file,
                              std::uint64_t max_bytes, const Progress& progress) const {
#ifdef _WIN32
  std::FILE* out = _wfopen(file.c_str(), L"wb");
#else
  std::FILE* out = std::fopen(file.c_str(), "wb");
#endif
  if (!out) return Error{"no se puede crear " + file.string()};
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.file = out;
  sink.progress = &progress;
  Status status = perform(url, limits_, sink);
  if (std::fclose(out) != 0 && status) status = Error{"no se pudo escribir " + file.string()};
  return status;
}

}  // namespace talvora::update
