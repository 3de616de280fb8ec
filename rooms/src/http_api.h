// The HTTP face of the room service: paths and methods, CORS, JSON errors and request limits,
// installed on a cpp-httplib server. The routing itself is plain functions on strings.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "room_service.h"

namespace talvora::rooms {

enum class Resource { none, health, rooms, room, room_join, room_status };

struct Route {
  Resource resource = Resource::none;
  std::string code;  // for the /rooms/{code}... resources, as written in the path
};

Route route_path(std::string_view path);
// "GET, OPTIONS" and the like; empty for Resource::none.
std::string allowed_methods(Resource resource);

struct HttpSettings {
  // Origins whose pages may call the service; "*" allows every origin.
  std::vector<std::string> allowed_origins{"*"};
  std::size_t max_body_bytes = 1024;
  std::size_t max_path_bytes = 256;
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

  void install(httplib::Server& server);

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void preflight(const httplib::Request& request, httplib::Response& response);
  void finish(const httplib::Request& request, httplib::Response& response, const Reply& reply);

  RoomService& service_;
  HttpSettings settings_;
};

}  // namespace talvora::rooms
