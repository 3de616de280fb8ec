// Answers the web view's requests for the page's origin from the embedded table. WebView2 has no
// custom scheme without extra registration, so the page lives on a fixed https origin whose every
// request is intercepted: nothing under it ever reaches the network.
#pragma once

#include <string>
#include <string_view>

#include "embed/embedded_page.h"

namespace talvora::app {

struct PageResponse {
  int status = 200;
  std::string reason;  // "OK", "Not Found", ...
  std::string content_type;
  std::string body;

  // The header block WebView2 takes with a response ("Name: value" lines joined by CRLF).
  std::string headers() const;
};

class PageRequestHandler {
 public:
  // `origin` is scheme and host without a trailing slash, e.g. "https://talvora.localhost".
  PageRequestHandler(const EmbeddedPage* page, std::string origin);

  PageResponse respond(std::string_view method, std::string_view uri) const;

  // True for addresses the window may show: the page's origin and about:blank.
  bool is_page_uri(std::string_view uri) const;

  // The request filter that routes the origin's requests to respond().
  std::string filter() const { return origin_ + "/*"; }
  const std::string& origin() const { return origin_; }

 private:
  const EmbeddedPage* page_;
  std::string origin_;
};

}  // namespace talvora::app
