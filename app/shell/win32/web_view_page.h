// The page as one WebView2 web view holds it: the bridge's injected script and its message
// routing, the embedded files on the page's origin, and which navigations are allowed. Free of
// WebView2 types so that it runs against a fake web view in tests.
#pragma once

#include <string>
#include <string_view>

#include "shell/page_call_router.h"
#include "shell/win32/page_request_handler.h"
#include "shell/win32/web_view_port.h"
#include "shell/window_shell.h"

namespace talvora::app {

// The page's fixed origin. ".localhost" names never leave the machine, and https keeps the page
// a secure context (module scripts, clipboard).
inline constexpr const char* kWebView2PageOrigin = "https://talvora.localhost";

class WebViewPage {
 public:
  // `port` must outlive this object. Destroy on the UI thread: later replies are dropped.
  WebViewPage(const ShellSettings& settings, WebViewPort& port, UiPoster post_to_ui,
              std::string origin = kWebView2PageOrigin);

  // Injected at document creation, before any page script.
  static std::string bootstrap_script();
  std::string start_uri() const;
  std::string resource_filter() const { return requests_.filter(); }

  // A string the page posted with window.chrome.webview.postMessage; UI thread.
  void on_web_message(std::string_view text) { router_.on_message(text); }
  PageResponse on_resource_request(std::string_view method, std::string_view uri) const {
    return requests_.respond(method, uri);
  }
  // Top-level navigations stay on the page's origin. New windows are never opened.
  bool allows_navigation(std::string_view uri) const { return requests_.is_page_uri(uri); }

 private:
  std::string start_path_;
  std::string start_query_;
  PageRequestHandler requests_;
  PageCallRouter router_;
};

}  // namespace talvora::app
