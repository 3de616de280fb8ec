/*
 * Finds a request path in the page table by exact match and decompresses its Brotli bytes on each
 * request, keeping no decoded copy between calls. The result pairs the bytes with a content type
 * chosen from the file name. An unknown path and an entry that does not decode to its recorded
 * size both come back as errors.
 */
#include "embed/embedded_page.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace talvora::app {

namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Text types carry their charset: the page's texts are UTF-8 and must not be sniffed.
constexpr std::array<ContentType, 12> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
    {".map", "application/json"},
}};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  // Only the last path segment is matched, case-sensitively: "/assets/index.js" is tested as
  // "index.js", and "index.js.map" takes the .map entry. Order in the table does not matter, as
  // ".mjs" does not end with ".js".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& entry : kContentTypes) {
    if (ends_with(name, entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

Result<PageFile> load_page_file(const EmbeddedPage& page, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < page.count; ++i) {
    const EmbeddedFile& file = page.files[i];
    if (path != file.path) continue;
    std::string bytes(file.original_size, '\0');
    std::size_t decoded_size = bytes.size();
    const auto status =
        BrotliDecoderDecompress(file.compressed_size, file.compressed, &decoded_size,
                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    // Success alone is not enough: a stream that decodes to fewer bytes than recorded would leave
    // zero bytes at the end of the file.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.original_size) {
      return Error{"embedded file " + std::string(path) + " is damaged"};
    }
    return PageFile{std::string(content_type_for(path)), std::move(bytes)};
  }
  return Error{"no embedded file " + std::string(path)};
}

}  // namespace talvora::app
