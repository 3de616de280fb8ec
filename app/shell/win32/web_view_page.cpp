/*
 * Builds the page's request handler and call router from the shell settings, and gives the window
 * the script and the address it starts with.
 */
#include "shell/win32/web_view_page.h"

#include <utility>

namespace talvora::app {

WebViewPage::WebViewPage(const ShellSettings& settings, WebViewPort& port, UiPoster post_to_ui,
                         std::string origin)
    : start_path_(settings.start_path),
      start_query_(settings.start_query),
      requests_(settings.page, std::move(origin)),
      router_(settings.calls, settings.may_block, std::move(post_to_ui),
              [&port](const std::string& script) { port.execute_script(script); }) {}

std::string WebViewPage::bootstrap_script() {
  return bridge_bootstrap_script("window.chrome.webview.postMessage");
}

// Path /index.html and query a=1 give the origin followed by /index.html?a=1; the path has to
// bring its own leading slash.
std::string WebViewPage::start_uri() const {
  std::string uri = requests_.origin() + start_path_;
  if (!start_query_.empty()) uri += "?" + start_query_;
  return uri;
}

}  // namespace talvora::app
