/*
 * Checks that page files are found, decompressed and given their content type, using a small table
 * built in memory. The fixture compresses its texts first, then points the table at those bytes
 * and the page at the table. Its tests read through load_page_file; content_type_for is tested
 * without the fixture.
 */
#include "embed/embedded_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compressed_text.h"

namespace talvora::app {
namespace {

class EmbeddedPageTest : public testing::Test {
 protected:
  const std::string index = "<!doctype html><title>Talvora — DJ B2B Remoto</title>";
  // 5009 bytes, nearly all one repeated character, so the unpacked text is far larger than its
  // stored bytes.
  const std::string script = std::string(5000, 'x') + "export {}";
  const std::vector<unsigned char> index_bytes = compress(index);
  const std::vector<unsigned char> script_bytes = compress(script);
  const std::vector<unsigned char> empty_bytes = compress("");
  // The entries hold raw pointers into the vectors above, and the page points into this one, so
  // the members must stay in this order.
  const std::vector<EmbeddedFile> files = {
      {"/index.html", index_bytes.data(), index_bytes.size(), index.size()},
      {"/assets/index-abc.js", script_bytes.data(), script_bytes.size(), script.size()},
      {"/assets/empty.css", empty_bytes.data(), empty_bytes.size(), 0},
      // Claims more bytes than its data holds, as a corrupted table would.
      {"/assets/broken.svg", index_bytes.data(), index_bytes.size(), index.size() + 1},
  };
  const EmbeddedPage page{files.data(), files.size()};
};

TEST_F(EmbeddedPageTest, ServesEachFileDecompressedWithItsType) {
  struct Case {
    const char* path;
    const std::string* bytes;
    const char* type;
  };
  // An empty file must load as a success with no bytes, not as a failure.
  const std::string nothing;
  for (const Case& c :
       {Case{"/index.html", &index, "text/html; charset=utf-8"},
        Case{"/", &index, "text/html; charset=utf-8"}, Case{"", &index, "text/html; charset=utf-8"},
        Case{"/assets/index-abc.js", &script, "text/javascript; charset=utf-8"},
        Case{"/assets/empty.css", &nothing, "text/css; charset=utf-8"}}) {
    auto file = load_page_file(page, c.path);
    ASSERT_TRUE(file) << c.path << ": " << file.error().message;
    EXPECT_EQ(file->bytes, *c.bytes) << c.path;
    EXPECT_EQ(file->content_type, c.type) << c.path;
  }
}

TEST_F(EmbeddedPageTest, UnknownOrDamagedFilesFail) {
  // Paths must match an entry exactly: dot segments are not resolved, case counts, and a missing
  // leading slash or an extra trailing one fails.
  for (const char* path : {"/missing.js", "/assets/../index.html", "index.html", "/INDEX.HTML",
                           "/assets/index-abc.js/"}) {
    EXPECT_FALSE(load_page_file(page, path)) << path;
  }
  auto broken = load_page_file(page, "/assets/broken.svg");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("damaged"), std::string::npos);
}

TEST(ContentTypeTest, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // "/assets.js/readme" has its dot in a directory name and "/html" has none, so both get the
  // fallback type.
  for (const Case& c :
       {Case{"/index.html", "text/html; charset=utf-8"},
        Case{"/assets/index-DOx1ES5o.js", "text/javascript; charset=utf-8"},
        Case{"/assets/index-DcYnMTyP.css", "text/css; charset=utf-8"},
        Case{"/assets/logo-BKhbptE1.svg", "image/svg+xml"}, Case{"/icon.png", "image/png"},
        Case{"/assets.js/readme", "application/octet-stream"},
        Case{"/html", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace talvora::app
