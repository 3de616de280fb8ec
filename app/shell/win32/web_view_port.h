// What the page's wiring needs from a web view: running a script in the page. WebView2 in the
// program, a recording fake in tests.
#pragma once

#include <string>

namespace talvora::app {

class WebViewPort {
 public:
  virtual ~WebViewPort() = default;
  // UI thread only.
  virtual void execute_script(const std::string& script) = 0;
};

}  // namespace talvora::app
