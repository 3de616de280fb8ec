// The window shell: one native window whose web view shows the embedded page and carries the
// page's calls. Each platform has its own backend behind this interface (GTK + WebKitGTK on Linux,
// Win32 + WebView2 on Windows).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "embed/embedded_page.h"
#include "result.h"
#include "shell/page_call_router.h"
#include "shell/storage_paths.h"

namespace talvora::app {

// The page's background (#080808): the window and the web view show it before the page's first
// frame, so the window never flashes white.
inline constexpr unsigned char kPageBackgroundRed = 0x08;
inline constexpr unsigned char kPageBackgroundGreen = 0x08;
inline constexpr unsigned char kPageBackgroundBlue = 0x08;

struct WindowSpec {
  std::string label;  // the window's role, "main"
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  bool centred = true;
  bool resizable = true;
};

struct ShellSettings {
  WindowSpec window;
  StoragePaths storage;  // the web view's data (local storage) and cache
  const EmbeddedPage* page = nullptr;
  std::string start_path = "/index.html";
  std::string start_query;  // appended after "?" when not empty (test builds only)
  CallService calls;
  BlockingTest may_block;
  // Test builds only: the page may post texts on the "talvora_test" channel; each is written to
  // standard output as one line "TALVORA_TEST <text>".
  bool test_report_channel = false;
  // Called on the UI thread as soon as the window is gone, before the web view is torn down:
  // what must happen on closing (the session's leave) does not wait for that teardown.
  std::function<void()> on_closed;
  // Bench builds only: a script run in the page once its document has loaded, to drive the page
  // as a user would. The GTK backend honours it; WebView2 ignores it.
  std::string driver_script;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Opens the window and runs the event loop on the calling thread until the window is closed.
  // Fails when the shell cannot start or fails while running.
  virtual Status run(const ShellSettings& settings) = 0;
};

// The backend of the platform the program was built for.
std::unique_ptr<WindowShell> make_window_shell();

// Shows the fatal error where a user without a console sees it (Windows: a message box; the GTK
// backend has nothing to add to the line on standard error). Returns once it is dismissed.
void show_fatal_error(const std::string& message);

// The page's address in the GTK web view: the custom scheme and its one host. (WebView2 serves
// it on an https origin instead: shell/win32/web_view_page.h.)
inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageOrigin = "app://localhost";

}  // namespace talvora::app
