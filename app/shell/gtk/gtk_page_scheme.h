// Serves the embedded page to the web view under the custom scheme (app://localhost/...).
#pragma once

#include <webkit2/webkit2.h>

#include "embed/embedded_page.h"

namespace talvora::app {

// Registers the scheme on `context`; `page` must outlive the context.
void register_page_scheme(WebKitWebContext* context, const EmbeddedPage* page);

}  // namespace talvora::app
