// The page's files compiled into the program: each path with its Brotli-compressed bytes. The
// table itself is generated at build time (embed_tool) and linked into each executable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

namespace talvora::app {

struct EmbeddedFile {
  const char* path;  // with a leading "/", e.g. "/assets/index.js"
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t original_size;
};

struct EmbeddedPage {
  const EmbeddedFile* files;
  std::size_t count;
};

// Defined by the generated table the executable links.
const EmbeddedPage& embedded_page();

struct PageFile {
  std::string content_type;
  std::string bytes;
};

// The decompressed file for a request path; "/" and "" mean "/index.html".
Result<PageFile> load_page_file(const EmbeddedPage& page, std::string_view path);

// The content type served for a path, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace talvora::app
