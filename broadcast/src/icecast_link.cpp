/*
 * Drives one source connection over a libshout handle, and parses server addresses. open() takes a
 * handle, spare or new, applies the settings and starts connecting; poll() is then called until
 * connected() or an error, and send() queues and writes after that. Errors from these calls go
 * through failure(), which decides between a final refusal and a loss the caller may retry. The
 * handle stays with the link through close() and later open() calls, and goes to the spares only
 * when the link is destroyed.
 */
#include "icecast_link.h"

#include <shout/shout.h>

#include <charconv>
#include <mutex>
#include <vector>

#include "sender_platform.h"

namespace talvora::broadcast {
namespace {

// Winsock (on Windows) before libshout's own start-up; its failure is kept for every open().
const Status& init_library() {
  // A local static is initialized once even when threads arrive together, and later calls get the
  // same result.
  static const Status started = [] {
    Status networking = start_networking();
    shout_init();
    return networking;
  }();
  return started;
}

// libshout 2.4.6's shout_free() frees nothing unless the handle is connected, and a handle is never
// connected once shout_close() has run: handles are kept here when a link is done with them and
// given to the next link instead (every setting is set again by open()).
std::mutex handles_mutex;
// Never deleted, so a link destroyed while the process exits can still give its handle back.
// Callers hold handles_mutex.
std::vector<shout_t*>& spare_handles() {
  static auto* spare = new std::vector<shout_t*>();
  return *spare;
}

shout_t* take_handle() {
  {
    std::lock_guard lock(handles_mutex);
    if (!spare_handles().empty()) {
      shout_t* handle = spare_handles().back();
      spare_handles().pop_back();
      return handle;
    }
  }
  return shout_new();
}

void give_back(shout_t* handle) {
  std::lock_guard lock(handles_mutex);
  spare_handles().push_back(handle);
}

}  // namespace

struct IcecastLink::Shout {
  shout_t* handle = nullptr;
  // Runs after the body of ~IcecastLink(), so the handle has been closed by the time another link
  // can take it.
  ~Shout() {
    if (handle != nullptr) give_back(handle);
  }
};

// Cuts the text from both ends: the scheme first, then one trailing '/', then the port after the
// last ':'. Without a port it is 443 for https and 8000 otherwise, so "host:9000/" gives host and
// 9000.
Result<ServerAddress> parse_server_url(const std::string& url) {
  ServerAddress address;
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    address.tls = true;
    address.port = 443;
  } else if (rest.find("://") != std::string_view::npos) {
    return Error{"the server address must start with http:// or https://"};
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) {
    return Error{"the server address has no path: the mount is given on its own"};
  }
  if (rest.find('@') != std::string_view::npos) {
    return Error{"the server address has no user: the user is given on its own"};
  }
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = rest.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character that is no digit, so "80a" parses as 80 and only the
    // end test refuses it. 70000 fits an unsigned, and the range test keeps the cast below from
    // cutting it to 4464.
    if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return Error{"the server's port must be a number from 1 to 65535"};
    }
    address.port = static_cast<std::uint16_t>(port);
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return Error{"the server address has no host"};
  address.host = std::string(rest);
  return address;
}

IcecastLink::IcecastLink() : shout_(std::make_unique<Shout>()) {
  init_library();
}

IcecastLink::~IcecastLink() {
  close();
}

// The text is read from the handle, so this must run before another call on it replaces the error.
LinkError IcecastLink::failure(int code) const {
  const std::string detail = shout_get_error(shout_->handle);
  switch (code) {
    case SHOUTERR_NOLOGIN:
      // Icecast answers a wrong user or password, and a mount it will not give this source (in
      // use, or not allowed), the same way.
      return {LinkFailure::refused,
              Error{"the server refused the source: check the user, password and mount (" + detail +
                        ")",
                    code}};
    // These concern the settings, the build or the certificate, which a retry with the same
    // settings is not expected to change, so they count as final.
    case SHOUTERR_INSANE:
    case SHOUTERR_UNSUPPORTED:
    case SHOUTERR_NOTLS:
    case SHOUTERR_TLSBADCERT:
      return {LinkFailure::refused, Error{"the server cannot take this stream: " + detail, code}};
    default:
      return {LinkFailure::lost, Error{"the connection to the server failed: " + detail, code}};
  }
}

std::optional<LinkError> IcecastLink::open(const LinkSettings& settings) {
  // libshout refuses new settings on a connected handle, so the old connection goes first.
  close();
  if (const Status& networking = init_library(); !networking) {
    // Nothing to retry: the system's networking did not start for this process.
    return LinkError{LinkFailure::refused,
                     Error{"the network could not be started: " + networking.error().message,
                           networking.error().code}};
  }
  if (shout_->handle == nullptr) shout_->handle = take_handle();
  shout_t* s = shout_->handle;
  if (s == nullptr) return LinkError{LinkFailure::lost, Error{"out of memory"}};
  if (settings.server.tls && shout_set_tls(s, SHOUT_TLS_RFC2818) == SHOUTERR_UNSUPPORTED) {
    // libshout built without TLS (the Windows build's): say so rather than blame the server.
    return LinkError{LinkFailure::refused,
                     Error{"this build cannot reach https:// servers: use the server's http:// "
                           "address"}};
  }
  const unsigned format =
      settings.format == StreamFormat::mp3 ? SHOUT_FORMAT_MP3 : SHOUT_FORMAT_OGG;
  const std::string bitrate = std::to_string(settings.bitrate_kbps);
  // A braced list is evaluated in order, so every setter runs before the loop looks for the first
  // failure. The nonblocking mode must be set before shout_open().
  const int results[] = {
      shout_set_host(s, settings.server.host.c_str()),
      shout_set_port(s, settings.server.port),
      shout_set_tls(s, settings.server.tls ? SHOUT_TLS_RFC2818 : SHOUT_TLS_DISABLED),
      shout_set_protocol(s, SHOUT_PROTOCOL_HTTP),
      shout_set_user(s, settings.user.c_str()),
      shout_set_password(s, settings.password.c_str()),
      shout_set_mount(s, settings.mount.c_str()),
      shout_set_content_format(s, format, SHOUT_USAGE_AUDIO, nullptr),
      shout_set_meta(s, SHOUT_META_NAME, settings.name.c_str()),
      shout_set_meta(s, SHOUT_META_DESCRIPTION, settings.description.c_str()),
      shout_set_audio_info(s, SHOUT_AI_BITRATE, bitrate.c_str()),
      shout_set_audio_info(s, SHOUT_AI_SAMPLERATE, "48000"),
      shout_set_audio_info(s, SHOUT_AI_CHANNELS, "2"),
      shout_set_agent(s, "Talvora"),
      shout_set_nonblocking(s, SHOUT_BLOCKING_NONE),
  };
  for (const int result : results) {
    if (result != SHOUTERR_SUCCESS) return failure(result);
  }
  connected_ = false;
  const int opened = shout_open(s);
  if (opened == SHOUTERR_SUCCESS || opened == SHOUTERR_CONNECTED) {
    connected_ = true;
    return std::nullopt;
  }
  // The connection is under way: connected_ stays false and poll() takes over.
  if (opened == SHOUTERR_BUSY || opened == SHOUTERR_RETRY) return std::nullopt;
  return failure(opened);
}

// Once connected this no longer asks libshout, so a later loss shows up in send().
std::optional<LinkError> IcecastLink::poll() {
  if (connected_ || shout_->handle == nullptr) return std::nullopt;
  const int state = shout_get_connected(shout_->handle);
  if (state == SHOUTERR_CONNECTED) {
    connected_ = true;
    return std::nullopt;
  }
  if (state == SHOUTERR_BUSY || state == SHOUTERR_RETRY || state == SHOUTERR_UNCONNECTED) {
    return std::nullopt;
  }
  return failure(state);
}

std::optional<LinkError> IcecastLink::send(const std::string& bytes) {
  if (!connected_) return LinkError{LinkFailure::lost, Error{"not connected"}};
  const int sent = shout_send(shout_->handle, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  // Busy means that bytes wait in libshout's queue, not that they were refused: the caller must
  // not hand them over again.
  if (sent == SHOUTERR_SUCCESS || sent == SHOUTERR_BUSY) return std::nullopt;
  connected_ = false;
  return failure(sent);
}

std::size_t IcecastLink::queued() const {
  if (shout_->handle == nullptr) return 0;
  const ssize_t length = shout_queuelen(shout_->handle);
  // A negative length is an error code and counts as an empty queue.
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

void IcecastLink::set_title(const std::string& title) {
  if (!connected_ || title.empty()) return;
  shout_metadata_t* metadata = shout_metadata_new();
  if (metadata == nullptr) return;
  // A server that refuses the title still takes the stream: the title is best effort.
  if (shout_metadata_add(metadata, "song", title.c_str()) == SHOUTERR_SUCCESS &&
      shout_set_metadata_utf8(shout_->handle, metadata) != SHOUTERR_SUCCESS) {
  }
  shout_metadata_free(metadata);
}

// May be called repeatedly: the handle is kept for the next open().
void IcecastLink::close() {
  if (shout_->handle == nullptr) return;
  (void)shout_close(shout_->handle);  // the server sees the source leave
  connected_ = false;
}

}  // namespace talvora::broadcast
