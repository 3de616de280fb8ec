// The HTTP face of the room service: paths and methods, CORS, JSON errors and request limits,
// on Beast's message types. The routing itself is plain functions on strings; the connection
// handling is in http_session.h.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_limits.h"
#include "room_service.h"

namespace talvora::rooms {

using HttpRequestHeader = boost::beast::http::request_header<>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

enum class Resource { none, health, rooms, room, room_join, room_status };

struct Route {
  Resource resource = Resource::none;
  std::string code;  // for the /rooms/{code}... resources, as written in the path
};

Route route_path(std::string_view path);
// "GET, OPTIONS" and the like; empty for Resource::none.
std::string allowed_methods(Resource resource);
// The status text of the JSON error the server sends for `status`.
std::string_view reason_for(int status);

struct HttpSettings {
  // Origins whose pages may call the service; "*" allows every origin.
  std::vector<std::string> allowed_origins{"*"};
  std::size_t max_path_bytes = 256;
  std::size_t max_header_fields = HttpLimits{}.header_fields;
};

class HttpApi {
 public:
  HttpApi(RoomService& service, HttpSettings settings);

  // What a request with `method` and `path` gets, CORS aside.
  Reply dispatch(std::string_view method, std::string_view path, const std::string& client);
  // The Access-Control-Allow-Origin value for a request's Origin header; empty when the
  // origin is not allowed (or there was none).
  std::string allow_origin_for(std::string_view origin) const;
  bool origin_allowed(std::string_view origin) const;

  // Checks made once the header is read, before any body: the request rate, the header's
  // shape, the path length and the origin. An answer means the request is refused.
  std::optional<HttpResponse> screen(const HttpRequestHeader& request, const std::string& client);
  // The answer to a screened request (its body, if any, read and ignored).
  HttpResponse respond(const HttpRequestHeader& request, const std::string& client);
  // A JSON error for a request the server could not read (`request` may be null).
  HttpResponse refuse(const HttpRequestHeader* request, int status) const;

 private:
  HttpResponse preflight(const HttpRequestHeader& request) const;
  HttpResponse finish(const HttpRequestHeader* request, const Reply& reply) const;

  RoomService& service_;
  HttpSettings settings_;
};

}  // namespace talvora::rooms
