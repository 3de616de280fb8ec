#include "shell/win32/page_request_handler.h"

#include <utility>

namespace talvora::app {

namespace {

PageResponse failure(int status, std::string reason) {
  return PageResponse{status, reason, "text/plain; charset=utf-8", reason};
}

}  // namespace

std::string PageResponse::headers() const {
  // The page changes only with the program, but a stale copy after an update would mix versions.
  return "Content-Type: " + content_type + "\r\nCache-Control: no-cache\r\n" +
         "X-Content-Type-Options: nosniff";
}

PageRequestHandler::PageRequestHandler(const EmbeddedPage* page, std::string origin)
    : page_(page), origin_(std::move(origin)) {}

bool PageRequestHandler::is_page_uri(std::string_view uri) const {
  if (uri == "about:blank") return true;
  // The origin must be followed by the path's slash: "https://talvora.localhost.example.com/"
  // and "https://talvora.localhost:444/" are other origins.
  return uri.size() > origin_.size() && uri.substr(0, origin_.size()) == origin_ &&
         uri[origin_.size()] == '/';
}

PageResponse PageRequestHandler::respond(std::string_view method, std::string_view uri) const {
  if (!is_page_uri(uri) || uri == "about:blank") return failure(404, "Not Found");
  if (method != "GET" && method != "HEAD") return failure(405, "Method Not Allowed");
  std::string_view path = uri.substr(origin_.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (!page_) return failure(404, "Not Found");
  auto file = load_page_file(*page_, path);
  if (!file) return failure(404, "Not Found");
  PageResponse response{200, "OK", std::move(file->content_type), std::move(file->bytes)};
  if (method == "HEAD") response.body.clear();
  return response;
}

}  // namespace talvora::app
