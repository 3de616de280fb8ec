/*
 * Feeds method and address pairs to a request handler and checks the status, type, body and header
 * text it answers with. The fixture builds a small table of compressed files, a page over that
 * table and a handler over the page, each holding pointers into the one before. One test walks a
 * list of requests that must be served or refused, the other pins the exact header block and the
 * address filter.
 */
#include "shell/win32/page_request_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compressed_text.h"

namespace talvora::app {
namespace {

// Members are initialized in declaration order, and the later ones point into the earlier ones.
// Keep the order texts, compressed bytes, table, page, handler, or the table would read vectors
// that do not exist yet.
class PageRequestHandlerTest : public testing::Test {
 protected:
  const std::string index = "<!doctype html><title>Talvora</title>";
  const std::string script = "export const ok = true;";
  const std::string style = "body{margin:0}";
  const std::string logo = "<svg xmlns='http://www.w3.org/2000/svg'/>";
  const std::vector<unsigned char> index_bytes = compress(index);
  const std::vector<unsigned char> script_bytes = compress(script);
  const std::vector<unsigned char> style_bytes = compress(style);
  const std::vector<unsigned char> logo_bytes = compress(logo);
  // A row is the path, the compressed bytes, their compressed size and the size of the original
  // text. The two sizes differ, so swapping them would describe a different file.
  const std::vector<EmbeddedFile> files = {
      {"/index.html", index_bytes.data(), index_bytes.size(), index.size()},
      {"/assets/index-x1.js", script_bytes.data(), script_bytes.size(), script.size()},
      {"/assets/index-x2.css", style_bytes.data(), style_bytes.size(), style.size()},
      {"/assets/logo-x3.svg", logo_bytes.data(), logo_bytes.size(), logo.size()},
  };
  const EmbeddedPage page{files.data(), files.size()};
  const PageRequestHandler handler{&page, "https://talvora.localhost"};
};

TEST_F(PageRequestHandlerTest, ServesTheTableOnItsOriginOnly) {
  struct Case {
    const char* method;
    const char* uri;
    int status;
    const char* content_type;  // checked when the status is 200
    const std::string* body;
  };
  // The refusals differ in kind: a known path with the wrong method is 405, while an unknown path
  // or a foreign origin is 404. The bare origin without a slash is also 404, although the same
  // origin with "/" serves the index.
  const Case cases[] = {
      {"GET", "https://talvora.localhost/index.html", 200, "text/html; charset=utf-8", &index},
      {"GET", "https://talvora.localhost/", 200, "text/html; charset=utf-8", &index},
      {"GET", "https://talvora.localhost/assets/index-x1.js?v=2#top", 200,
       "text/javascript; charset=utf-8", &script},
      {"GET", "https://talvora.localhost/assets/index-x2.css", 200, "text/css; charset=utf-8",
       &style},
      {"GET", "https://talvora.localhost/assets/logo-x3.svg", 200, "image/svg+xml", &logo},
      {"GET", "https://talvora.localhost/assets/missing.js", 404, nullptr, nullptr},
      // Encoded or dotted paths never name a table entry.
      {"GET", "https://talvora.localhost/assets/../index.html", 404, nullptr, nullptr},
      {"GET", "https://talvora.localhost/%69ndex.html", 404, nullptr, nullptr},
      {"POST", "https://talvora.localhost/index.html", 405, nullptr, nullptr},
      // Other origins, including look-alikes of ours.
      {"GET", "https://talvora.localhost.example.com/index.html", 404, nullptr, nullptr},
      {"GET", "https://talvora.localhost:8443/index.html", 404, nullptr, nullptr},
      {"GET", "http://talvora.localhost/index.html", 404, nullptr, nullptr},
      {"GET", "https://talvora.localhost", 404, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const PageResponse response = handler.respond(c.method, c.uri);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.uri;
    // Refused rows have null for type and body, so the loop must stop here before those are
    // compared and dereferenced.
    if (c.status != 200) continue;
    EXPECT_EQ(response.reason, "OK") << c.uri;
    EXPECT_EQ(response.content_type, c.content_type) << c.uri;
    EXPECT_EQ(response.body, *c.body) << c.uri;
  }
}

TEST_F(PageRequestHandlerTest, HeadersCarryTheTypeAndForbidSniffing) {
  const PageResponse response =
      handler.respond("GET", "https://talvora.localhost/assets/index-x1.js");
  // The whole block is compared, so the order of the headers and the missing line break after the
  // last one are part of the expectation.
  EXPECT_EQ(response.headers(),
            "Content-Type: text/javascript; charset=utf-8\r\nCache-Control: no-cache\r\n"
            "X-Content-Type-Options: nosniff");
  EXPECT_EQ(handler.filter(), "https://talvora.localhost/*");
}

}  // namespace
}  // namespace talvora::app
