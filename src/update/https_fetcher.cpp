#include "update/https_fetcher.h"

#include <curl/curl.h>

#include <chrono>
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

// The overall limit of one transfer and what to say when it passes.
struct Deadline {
  long seconds = 0;
  std::string message;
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

// "45 s", "30 min": how a limit reads in an error.
std::string duration_text(long seconds) {
  if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds) + " s";
}

// Whom the update host's certificate must chain to. A pinned CA is the only one trusted: libcurl
// would otherwise add its built-in CA folder (Debian's OpenSSL build) to the pinned file, and any
// CA the system trusts could then speak for the update host. Schannel, given the CA as a blob,
// verifies against a chain engine whose only root is that CA (and has no CA folder to clear). A
// pin libcurl cannot take fails the transfer rather than falling back on the system's CAs.
Status set_trust(CURL* handle, const TransferLimits& limits, Language language) {
  if (!limits.system_ca_folder.empty())
    curl_easy_setopt(handle, CURLOPT_CAPATH, limits.system_ca_folder.c_str());
  if (limits.pinned_ca_pem.empty()) return {};
  curl_blob pem{const_cast<char*>(limits.pinned_ca_pem.data()), limits.pinned_ca_pem.size(),
                CURL_BLOB_COPY};
  if (const CURLcode code = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &pem); code != CURLE_OK)
    return Error{say(language,
                     "no se puede fijar la CA de actualizaciones: ", "cannot pin the update CA: ") +
                 curl_easy_strerror(code)};
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  return {};
}

Status perform(const std::string& url, const TransferLimits& limits, const Deadline& deadline,
               Language language, Sink& sink) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl)
    return Error{say(language, "no se pudo preparar la descarga (libcurl)",
                     "the download could not be set up (libcurl)")};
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
  if (auto trusted = set_trust(handle, limits, language); !trusted) return trusted;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, deadline.seconds);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_bytes));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "Talvora-updater");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, sink.progress ? 0L : 1L);

  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) return {};
  const std::string where = " (" + url + ")";
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return Error{say(language, "la descarga supera el tamaño permitido",
                     "the download is larger than allowed") +
                 where};
  if (sink.write_failed)
    return Error{say(language, "no se pudo escribir la descarga en el disco",
                     "the download could not be written to disk") +
                 where};
  if (code == CURLE_UNSUPPORTED_PROTOCOL)
    return Error{say(language, "la descarga se redirige a una dirección que no es https",
                     "the download is redirected to an address that is not https") +
                 where};
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // The same code for the connect, low-speed and overall limits: the clock tells them apart.
    // libcurl rounds its own clock (in 16 ms steps on some Windows), so its overall limit may
    // end the transfer a moment before ours reads the deadline.
    const auto deadline_seen =
        std::chrono::seconds(deadline.seconds) - std::chrono::milliseconds(250);
    if (std::chrono::steady_clock::now() - started >= deadline_seen)
      return Error{deadline.message + where};
    return Error{say(language, "el servidor de actualizaciones no responde",
                     "the update server does not respond") +
                 where};
  }
  if (code == CURLE_PARTIAL_FILE)
    return Error{say(language, "la descarga quedó incompleta", "the download was left incomplete") +
                 where};
  std::string message = say(language, "no se pudo descargar", "could not download") + where + ": " +
                        curl_easy_strerror(code);
  if (detail[0]) message += std::string(": ") + detail;
  return Error{message, static_cast<long>(code)};
}

}  // namespace

HttpsFetcher::HttpsFetcher(TransferLimits limits, Language language)
    : limits_(std::move(limits)), language_(language) {}

Result<std::string> HttpsFetcher::fetch_text(const std::string& url,
                                             std::uint64_t max_bytes) const {
  std::string text;
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.text = &text;
  const std::string limit = duration_text(limits_.manifest_seconds);
  const Deadline deadline{
      limits_.manifest_seconds,
      say(language_, "el servidor de actualizaciones no entregó el manifiesto en " + limit,
          "the update server did not deliver the manifest within " + limit)};
  if (auto done = perform(url, limits_, deadline, language_, sink); !done) return done.error();
  return text;
}

Status HttpsFetcher::download(const std::string& url, const std::filesystem::path& file,
                              std::uint64_t max_bytes, const Progress& progress) const {
#ifdef _WIN32
  std::FILE* out = _wfopen(file.c_str(), L"wb");
#else
  std::FILE* out = std::fopen(file.c_str(), "wb");
#endif
  if (!out) return Error{say(language_, "no se puede crear ", "cannot create ") + file.string()};
  Sink sink;
  sink.max_bytes = max_bytes;
  sink.file = out;
  sink.progress = &progress;
  const std::string limit = duration_text(limits_.download_seconds);
  const Deadline deadline{limits_.download_seconds,
                          say(language_, "la descarga no terminó en " + limit,
                              "the download did not finish within " + limit)};
  Status status = perform(url, limits_, deadline, language_, sink);
  if (std::fclose(out) != 0 && status)
    status = Error{say(language_, "no se pudo escribir ", "could not write ") + file.string()};
  return status;
}

}  // namespace talvora::update
