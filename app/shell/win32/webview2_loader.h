// The WebView2 loader (WebView2Loader.dll, shipped beside the program), loaded at run time so
// that a missing loader or a missing WebView2 Runtime becomes a fatal error the user can read
// instead of a failed process start.
#pragma once

#include <windows.h>

#include "result.h"
#include "shell/win32/webview2_sdk.h"

namespace talvora::app {

// Where the user gets the runtime; named in the fatal error.
inline constexpr const char* kWebView2RuntimeAddress =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

class WebView2Loader {
 public:
  WebView2Loader() = default;
  ~WebView2Loader();
  WebView2Loader(const WebView2Loader&) = delete;
  WebView2Loader& operator=(const WebView2Loader&) = delete;

  // Loads the loader from the program's folder and checks that a runtime is installed.
  Status load();

  HRESULT create_environment(const wchar_t* user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

 private:
  HMODULE module_ = nullptr;
  decltype(&CreateCoreWebView2EnvironmentWithOptions) create_ = nullptr;
};

}  // namespace talvora::app
