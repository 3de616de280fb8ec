// One source connection to an Icecast 2 server through libshout, in its nonblocking mode: the
// sender thread polls the connection up and hands it encoded bytes; what the server has not
// taken yet waits in libshout's queue, whose length the sender reads to bound it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "result.h"
#include "stream_encoder.h"

namespace talvora::broadcast {

struct ServerAddress {
  std::string host;
  std::uint16_t port = 8000;
  bool tls = false;
};

// "http://host:port", "https://host" or "host:port" (no path: the mount is its own setting).
Result<ServerAddress> parse_server_url(const std::string& url);

struct LinkSettings {
  ServerAddress server;
  std::string mount;  // starts with '/'
  std::string user = "source";
  std::string password;
  StreamFormat format = StreamFormat::ogg_opus;
  std::uint32_t bitrate_kbps = 128;
  std::string name;
  std::string description;
};

// Why a link is down: a refusal (the user, password or mount) is final, anything else is retried.
enum class LinkFailure { refused, lost };

struct LinkError {
  LinkFailure kind;
  Error error;
};

class IcecastLink {
 public:
  IcecastLink();
  ~IcecastLink();
  IcecastLink(const IcecastLink&) = delete;
  IcecastLink& operator=(const IcecastLink&) = delete;

  // Starts connecting; poll() goes on until connected() or an error.
  std::optional<LinkError> open(const LinkSettings& settings);
  std::optional<LinkError> poll();
  bool connected() const { return connected_; }
  // Queues `bytes` (the link must be connected) and writes what the socket takes now.
  std::optional<LinkError> send(const std::string& bytes);
  // Bytes the server has not taken yet.
  std::size_t queued() const;
  // The ICY title (MP3 only; an Ogg stream carries its tags in the stream).
  void set_title(const std::string& title);
  void close();

 private:
  LinkError failure(int code) const;

  struct Shout;
  std::unique_ptr<Shout> shout_;
  bool connected_ = false;
};

}  // namespace talvora::broadcast
