#include "http_api.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "rate_limiter.h"

namespace talvora::rooms {
namespace {

constexpr std::string_view kRoomsPrefix = "/rooms/";
constexpr const char* kJsonType = "application/json";

std::string_view reason_for(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 403:
      return "origin not allowed";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 408:
      return "request timeout";
    case 413:
      return "request too large";
    case 414:
      return "path too long";
    case 416:
      return "range not satisfiable";
    case 429:
      return "too many requests";
    case 431:
      return "headers too large";
    default:
      return status >= 500 ? "internal error" : "bad request";
  }
}

// Whether the request announces a body; ours carry none, but one that does is read (and
// size-limited) by the server before it is answered.
bool has_body(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) return true;
  const std::string length = request.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

}  // namespace

Route route_path(std::string_view path) {
  if (path == "/health") return {Resource::health, {}};
  if (path == "/rooms") return {Resource::rooms, {}};
  if (!path.starts_with(kRoomsPrefix)) return {};
  std::string_view rest = path.substr(kRoomsPrefix.size());
  const auto slash = rest.find('/');
  const std::string_view code = rest.substr(0, slash);
  if (code.empty()) return {};
  if (slash == std::string_view::npos) return {Resource::room, std::string(code)};
  const std::string_view tail = rest.substr(slash);
  if (tail == "/join") return {Resource::room_join, std::string(code)};
  if (tail == "/status") return {Resource::room_status, std::string(code)};
  return {};
}

std::string allowed_methods(Resource resource) {
  switch (resource) {
    case Resource::health:
    case Resource::room_status:
      return "GET, HEAD, OPTIONS";
    case Resource::rooms:
    case Resource::room_join:
      return "POST, OPTIONS";
    case Resource::room:
      return "DELETE, OPTIONS";
    case Resource::none:
      break;
  }
  return {};
}

HttpApi::HttpApi(RoomService& service, HttpSettings settings)
    : service_(service), settings_(std::move(settings)) {}

Reply HttpApi::dispatch(std::string_view method, std::string_view path, const std::string& client) {
  const Route route = route_path(path);
  const bool get = method == "GET" || method == "HEAD";
  switch (route.resource) {
    case Resource::health:
      if (get) return service_.health();
      break;
    case Resource::rooms:
      if (method == "POST") return service_.create(client);
      break;
    case Resource::room_join:
      if (method == "POST") return service_.join(route.code, client);
      break;
    case Resource::room_status:
      if (get) return service_.status(route.code, client);
      break;
    case Resource::room:
      if (method == "DELETE") return service_.remove(route.code, client);
      break;
    case Resource::none:
      return error_reply(404, "not found");
  }
  return error_reply(405, "method not allowed");
}

bool HttpApi::origin_allowed(std::string_view origin) const {
  return std::any_of(
      settings_.allowed_origins.begin(), settings_.allowed_origins.end(),
      [&](const std::string& allowed) { return allowed == "*" || allowed == origin; });
}

std::string HttpApi::allow_origin_for(std::string_view origin) const {
  if (origin.empty() || !origin_allowed(origin)) return {};
  const bool any = std::find(settings_.allowed_origins.begin(), settings_.allowed_origins.end(),
                             "*") != settings_.allowed_origins.end();
  // No credentials are ever sent, so "*" is enough when every origin is allowed.
  return any ? "*" : std::string(origin);
}

void HttpApi::install(httplib::Server& server) {
  server.set_payload_max_length(settings_.max_body_bytes);

  // Every request passes here first. Limits and checks answer without reading a body (a body
  // left unread makes the next request on the connection fail, which closes it); a request
  // without a body is answered here too, as the server would refuse a POST without
  // Content-Length.
  server.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<Reply> refusal;
        if (!service_.allow_request(rate_limit_key(request.remote_addr))) {
          refusal = error_reply(429, "too many requests");
        } else if (request.path.size() > settings_.max_path_bytes) {
          refusal = error_reply(414, "path too long");
        } else if (request.has_header("Origin") &&
                   !origin_allowed(request.get_header_value("Origin"))) {
          refusal = error_reply(403, "origin not allowed");
        }
        if (refusal) {
          finish(request, response, *refusal);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (has_body(request)) return httplib::Server::HandlerResponse::Unhandled;
        if (request.method == "OPTIONS") {
          preflight(request, response);
        } else {
          handle(request, response);
        }
        return httplib::Server::HandlerResponse::Handled;
      });

  // Requests with a body get here once it is read. Paths are matched by dispatch() rather than
  // by the server's patterns, so that a known path with the wrong method gets 405.
  const std::string any_path = ".*";
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  server.Get(any_path, handler);
  server.Post(any_path, handler);
  server.Put(any_path, handler);
  server.Patch(any_path, handler);
  server.Delete(any_path, handler);
  server.Options(any_path, [this](const httplib::Request& request, httplib::Response& response) {
    preflight(request, response);
  });

  // Statuses the server makes by itself (malformed request line, body too large, ...) get a
  // JSON body like every other error.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        finish(request, response, error_reply(response.status, reason_for(response.status)));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [this](const httplib::Request& request, httplib::Response& response, std::exception_ptr) {
        finish(request, response, error_reply(500, "internal error"));
      });
}

void HttpApi::handle(const httplib::Request& request, httplib::Response& response) {
  finish(request, response,
         dispatch(request.method, request.path, rate_limit_key(request.remote_addr)));
}

void HttpApi::preflight(const httplib::Request& request, httplib::Response& response) {
  const Route route = route_path(request.path);
  if (route.resource == Resource::none) {
    finish(request, response, error_reply(404, "not found"));
    return;
  }
  const std::string methods = allowed_methods(route.resource);
  response.status = 204;
  response.set_header("Allow", methods);
  const std::string origin = allow_origin_for(request.get_header_value("Origin"));
  if (!origin.empty()) {
    response.set_header("Access-Control-Allow-Origin", origin);
    response.set_header("Access-Control-Allow-Methods", methods);
    response.set_header("Access-Control-Allow-Headers", "Content-Type");
    response.set_header("Access-Control-Max-Age", "600");
    if (origin != "*") response.set_header("Vary", "Origin");
  }
}

void HttpApi::finish(const httplib::Request& request, httplib::Response& response,
                     const Reply& reply) {
  response.status = reply.status;
  response.set_header("Cache-Control", "no-store");
  if (reply.status == 405) {
    response.set_header("Allow", allowed_methods(route_path(request.path).resource));
  }
  const std::string origin = allow_origin_for(request.get_header_value("Origin"));
  if (!origin.empty()) {
    response.set_header("Access-Control-Allow-Origin", origin);
    if (origin != "*") response.set_header("Vary", "Origin");
  }
  response.set_content(reply.body.dump(), kJsonType);
}

}  // namespace talvora::rooms
