/*
 * Turns a parsed request header into a complete response, without touching a socket. screen()
 * comes first; when it returns nothing, respond() either answers OPTIONS itself or passes method
 * and path through dispatch() to the room service. Service replies and errors alike become HTTP in
 * finish(), which adds the CORS, cache and length fields. Paths are interpreted only by
 * route_path(), which is run again wherever a response has to list the methods of its path.
 */
#include "http_api.h"

#include <algorithm>
#include <cctype>

#include "rate_limiter.h"

namespace talvora::rooms {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kRoomsPrefix = "/rooms/";
constexpr const char* kJsonType = "application/json";

// Cuts the query off, so "/rooms?x=1" routes as "/rooms"; without a '?' the whole target is kept.
// The view points into the request and must not outlive it.
std::string_view path_of(const HttpRequestHeader& request) {
  const std::string_view target = request.target();
  return target.substr(0, target.find('?'));
}

std::string_view origin_of(const HttpRequestHeader* request) {
  if (request == nullptr) return {};
  const auto found = request->find(http::field::origin);
  return found == request->end() ? std::string_view{} : std::string_view(found->value());
}

// The cast matters because std::isdigit is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// One plain decimal Content-Length at most: repeated or listed lengths are how a request is
// smuggled past a proxy that reads it differently.
bool content_length_unambiguous(const HttpRequestHeader& request) {
  if (request.count(http::field::content_length) > 1) return false;
  const auto found = request.find(http::field::content_length);
  // A request without the field passes. "12" passes too, while "12, 12", "+12" and an empty value
  // fail on a character that is no digit or on having none.
  return found == request.end() || all_digits(found->value());
}

// PUT and PATCH count as known although no route takes them, so they get past this check and end
// in 405 or 404 rather than 400.
bool known_method(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
    case http::verb::put:
    case http::verb::patch:
    case http::verb::delete_:
    case http::verb::options:
      return true;
    default:
      return false;
  }
}

}  // namespace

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
    case 429:
      return "too many requests";
    case 431:
      return "headers too large";
    default:
      // Statuses not listed above still get a text by class: 503 reads "internal error", 418 reads
      // "bad request".
      return status >= 500 ? "internal error" : "bad request";
  }
}

Route route_path(std::string_view path) {
  if (path == "/health") return {Resource::health, {}};
  if (path == "/rooms") return {Resource::rooms, {}};
  if (!path.starts_with(kRoomsPrefix)) return {};
  // For "/rooms/AB12/join" the rest is "AB12/join", the code "AB12" and the tail "/join".
  // "/rooms//join" has an empty code and "/rooms/AB12/" the tail "/", so both are Resource::none.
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

// Must be kept in step with the switch in dispatch(): this text is what clients are told in Allow
// and in preflight answers, while dispatch() decides what is really served.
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

// A break means the path exists but not with this method, which falls through to 405; an unknown
// path returns 404 whatever the method.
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
  // Origins are compared byte for byte, with no folding of case or default ports. An empty list
  // allows none.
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

// The first failing check decides the status. Admission comes before the checks of shape, so
// malformed requests pass through it as well.
std::optional<HttpResponse> HttpApi::screen(const HttpRequestHeader& request,
                                            const std::string& client) {
  if (auto refusal = service_.admit(client)) return finish(&request, *refusal);
  if (!known_method(request.method())) return refuse(&request, 400);
  if (!content_length_unambiguous(request)) return refuse(&request, 400);
  // Repeated fields count one by one, as the iteration visits every line and not every distinct
  // name.
  const auto fields = static_cast<std::size_t>(std::distance(request.begin(), request.end()));
  if (fields > settings_.max_header_fields) return refuse(&request, 431);
  if (path_of(request).size() > settings_.max_path_bytes) return refuse(&request, 414);
  const std::string_view origin = origin_of(&request);
  // The field is looked up again because origin_of() returns an empty view both for a missing and
  // for an empty Origin. A missing one passes; an empty one has to be allowed like any other.
  if (request.find(http::field::origin) != request.end() && !origin_allowed(origin)) {
    return refuse(&request, 403);
  }
  return std::nullopt;
}

HttpResponse HttpApi::respond(const HttpRequestHeader& request, const std::string& client) {
  if (request.method() == http::verb::options) return preflight(request);
  // Range and other conditional fields are ignored: every answer is whole.
  HttpResponse response = finish(
      &request, dispatch(std::string_view(request.method_string()), path_of(request), client));
  // HEAD is dispatched like GET, then loses its body. The length has to be set before the clear,
  // so that the header still announces the size a GET would have returned.
  if (request.method() == http::verb::head) {
    response.content_length(response.body().size());
    response.body().clear();
  }
  return response;
}

HttpResponse HttpApi::refuse(const HttpRequestHeader* request, int status) const {
  return finish(request, error_reply(status, reason_for(status)));
}

// Answers 204 with the methods of the path and does not look at the method the browser asks about.
// For an origin that is not allowed the CORS fields are left out, which makes the browser block
// the call.
HttpResponse HttpApi::preflight(const HttpRequestHeader& request) const {
  const Route route = route_path(path_of(request));
  if (route.resource == Resource::none) return refuse(&request, 404);
  const std::string methods = allowed_methods(route.resource);
  HttpResponse response{http::status::no_content, request.version()};
  response.set(http::field::allow, methods);
  const std::string origin = allow_origin_for(origin_of(&request));
  if (!origin.empty()) {
    response.set(http::field::access_control_allow_origin, origin);
    response.set(http::field::access_control_allow_methods, methods);
    response.set(http::field::access_control_allow_headers, "Content-Type");
    // In seconds: a browser may reuse this answer for up to ten minutes before asking again.
    response.set(http::field::access_control_max_age, "600");
    // A named origin makes the answer depend on the request, so caches must keep one copy per
    // Origin; "*" is the same for everyone.
    if (origin != "*") response.set(http::field::vary, "Origin");
  }
  return response;
}

HttpResponse HttpApi::finish(const HttpRequestHeader* request, const Reply& reply) const {
  // Beast writes versions as major times ten plus minor, so 11 is HTTP/1.1, used when there is no
  // request to copy the version from.
  HttpResponse response{static_cast<http::status>(reply.status),
                        request != nullptr ? request->version() : 11};
  response.set(http::field::cache_control, "no-store");
  if (reply.status == 405 && request != nullptr) {
    response.set(http::field::allow, allowed_methods(route_path(path_of(*request)).resource));
  }
  const std::string origin = allow_origin_for(origin_of(request));
  if (!origin.empty()) {
    response.set(http::field::access_control_allow_origin, origin);
    if (origin != "*") response.set(http::field::vary, "Origin");
  }
  response.set(http::field::content_type, kJsonType);
  response.body() = reply.body.dump();
  // Must follow the body assignment, since it derives Content-Length from the body as it is at
  // that moment.
  response.prepare_payload();
  return response;
}

}  // namespace talvora::rooms
