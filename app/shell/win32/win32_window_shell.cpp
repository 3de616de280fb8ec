/*
 * Shows the page in a native window and runs that window until it closes. Win32WindowShell::run()
 * sets up COM, loads the runtime and hands a WindowRun to run_window(), which makes the window and
 * starts a chain of asynchronous steps: environment, controller, bridge script, first navigation.
 * The steps complete in callbacks delivered through the message loop, and they share the WindowRun
 * on run()'s stack. WM_DESTROY takes the page and the view apart and ends the loop; a failure met
 * after the window exists is kept in the WindowRun and becomes the result.
 */
#include "shell/win32/win32_window_shell.h"

#include <shellscalingapi.h>
#include <shlwapi.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "diagnostic_log.h"
#include "platform/windows/wide_text.h"
#include "shell/win32/com_callback.h"
#include "shell/win32/ui_thread_queue.h"
#include "shell/win32/web_view_page.h"
#include "shell/win32/webview2_loader.h"
#include "shell/win32/webview2_sdk.h"

namespace talvora::app {

namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t kWindowClass[] = L"TalvoraMainWindow";
constexpr int kApplicationIcon = 32512;  // the icon group in talvora.rc
// An unresponsive page is reloaded at most once in this time (a reload takes a moment to answer).
constexpr ULONGLONG kUnresponsiveReloadGapMs = 10000;

using EnvironmentCompleted = ComCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                         HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted = ComCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                        HRESULT, ICoreWebView2Controller*>;
using ScriptAdded =
    ComCallback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using MessageReceived = ComCallback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                    ICoreWebView2WebMessageReceivedEventArgs*>;
using ResourceRequested = ComCallback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                      ICoreWebView2WebResourceRequestedEventArgs*>;
using NavigationStarting = ComCallback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                       ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = ComCallback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                       ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailed = ComCallback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                  ICoreWebView2ProcessFailedEventArgs*>;

Error hresult_error(const std::string& what, HRESULT result) {
  return Error::os(what, static_cast<long>(static_cast<unsigned long>(result)));
}

// Takes a string WebView2 allocated and frees it.
std::string take_string(LPWSTR text) {
  if (!text) return {};
  std::string copy = platform::windows::to_utf8_replacing(text);
  CoTaskMemFree(text);
  return copy;
}

// Replies are settled in the page by running their script in the current web view.
class ScriptPort final : public WebViewPort {
 public:
  void set_view(ICoreWebView2* view) { view_ = view; }
  void execute_script(const std::string& script) override {
    // Without a view, before the controller arrives or after the window is destroyed, the script
    // is dropped. The null handler means that nobody waits for the script's result.
    if (view_) view_->ExecuteScript(platform::windows::to_wide_replacing(script).c_str(), nullptr);
  }

 private:
  ComPtr<ICoreWebView2> view_;
};

// Everything one run of the window holds; lives on the run's stack, used on the UI thread only.
struct WindowRun {
  const ShellSettings* settings = nullptr;
  WebView2Loader loader;
  HWND window = nullptr;
  // Shared, because the posters given to the page's router hold the queue too and may outlive this
  // run.
  std::shared_ptr<UiThreadQueue> queue = std::make_shared<UiThreadQueue>();
  // Declared before the page, and so destroyed after it: the page's router keeps a reference to
  // this port.
  ScriptPort port;
  std::unique_ptr<WebViewPage> page;
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  std::optional<Error> failure;

  // Keeps the first error, as later ones tend to follow from it, and closes the window.
  // DestroyWindow delivers WM_DESTROY before it returns, so the page is gone and the window handle
  // is null when fail() comes back; callers return without using either.
  void fail(Error error) {
    if (!failure) failure = std::move(error);
    if (window) DestroyWindow(window);
  }
  // Empty until the first reload, whatever its cause, so an unresponsive page that was never
  // reloaded does not have to wait for the gap.
  std::optional<ULONGLONG> last_reload_ms;

  void reload_page() {
    last_reload_ms = GetTickCount64();
    if (view) view->Reload();
  }
  void fit_view() {
    RECT bounds;
    // The client rectangle starts at 0,0 and the controller's bounds are relative to the parent's
    // client area, so it can be passed on unchanged.
    if (controller && window && GetClientRect(window, &bounds)) controller->put_Bounds(bounds);
  }
};

// The window's outer rectangle: the client area at its logical size on the primary monitor's
// scale, centred on that monitor's work area.
RECT initial_placement(const WindowSpec& spec, DWORD style, DWORD extended_style) {
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  UINT dpi_x = USER_DEFAULT_SCREEN_DPI, dpi_y = USER_DEFAULT_SCREEN_DPI;
  // GetDpiForMonitor reports the same value for both axes, so dpi_x alone is used below. If it
  // fails, 96 dpi stands for a scale of 100 percent.
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) {
    dpi_x = USER_DEFAULT_SCREEN_DPI;
  }
  // At 144 dpi a logical width of 1000 becomes 1000 * 144 / 96 = 1500 pixels.
  RECT frame{0, 0, MulDiv(spec.width, static_cast<int>(dpi_x), USER_DEFAULT_SCREEN_DPI),
             MulDiv(spec.height, static_cast<int>(dpi_x), USER_DEFAULT_SCREEN_DPI)};
  // The frame grows outwards from the client area, which makes left and top negative; what counts
  // afterwards is the differences.
  AdjustWindowRectExForDpi(&frame, style, FALSE, extended_style, dpi_x);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const RECT& work = info.rcWork;
  // In a work area from 0 to 1920 a window 1500 wide gets left = (1920 - 1500) / 2 = 210.
  // Uncentred, left is CW_USEDEFAULT, the smallest int: adding the width cannot overflow, and
  // run_window() gets the width back by subtracting.
  const int left = spec.centred ? work.left + (work.right - work.left - width) / 2 : CW_USEDEFAULT;
  const int top = spec.centred ? work.top + (work.bottom - work.top - height) / 2 : CW_USEDEFAULT;
  return RECT{left, top, left + width, top + height};
}

// The WindowRun comes in as the creation parameter and is stored in the window's user data at
// WM_NCCREATE. Messages before that, and those that follow WM_DESTROY, find no run and get the
// default handling.
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* run = reinterpret_cast<WindowRun*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!run) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case UiThreadQueue::kWakeMessage:
      // This takes the whole queue at once, so one wake message serves all the jobs posted before
      // it is handled.
      run->queue->run_pending();
      return 0;
    case WM_SIZE:
      run->fit_view();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      // The web view places its pop-ups (a <select>'s list) from the position it last heard of.
      if (run->controller) run->controller->NotifyParentWindowPositionChanged();
      return DefWindowProcW(window, message, wparam, lparam);
    case WM_DPICHANGED: {
      // Windows suggests a rectangle that suits the new scale. Moving the window there also brings
      // a WM_SIZE if the size changes, and that fits the web view again.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      // Late replies now find no page to settle; the web view goes with the window.
      run->page.reset();
      run->port.set_view(nullptr);
      run->queue->detach();
      if (run->controller) run->controller->Close();
      // Callbacks that still arrive from WebView2 test this handle to learn that the window was
      // closed, and it keeps fail() from destroying the window a second time.
      run->window = nullptr;
      // The window still receives messages after this one, WM_NCDESTROY among them; with the slot
      // cleared they no longer reach the WindowRun.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      // Makes GetMessageW return 0, which ends the loop in run_window().
      PostQuitMessage(0);
      if (run->settings && run->settings->on_closed) run->settings->on_closed();
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

HRESULT on_message(WindowRun& run, ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the page's own documents may call the native side.
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source)) || !run.page) return S_OK;
  if (!run.page->allows_navigation(take_string(source))) return S_OK;
  LPWSTR text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&text))) {
    print_diagnostic(stderr, "bridge: a message that is not a string was dropped\n");
    return S_OK;
  }
  // The router gets a view of a temporary string that lives until the end of this statement, so
  // the view must not be kept.
  run.page->on_web_message(take_string(text));
  return S_OK;
}

HRESULT on_resource_request(WindowRun& run, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri = nullptr, method = nullptr;
  if (!run.page || FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&uri)) ||
      FAILED(request->get_Method(&method))) {
    // If get_Method() was the call that failed, the address has already been allocated. After an
    // earlier failure it is still null, which CoTaskMemFree ignores.
    CoTaskMemFree(uri);
    return S_OK;
  }
  const std::string method_text = take_string(method);
  const PageResponse answer = run.page->on_resource_request(method_text, take_string(uri));
  ComPtr<IStream> body;
  // The stream holds its own copy of the bytes, so it does not depend on the answer's lifetime.
  // Attach takes over the stream's single reference without adding another, which would leak it.
  body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                static_cast<UINT>(answer.body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> response;
  const HRESULT made = run.environment->CreateWebResourceResponse(
      body.Get(), answer.status, platform::windows::to_wide_replacing(answer.reason).c_str(),
      platform::windows::to_wide_replacing(answer.headers()).c_str(), &response);
  if (SUCCEEDED(made)) args->put_Response(response.Get());
  return S_OK;
}

// Refuses by default: a navigation goes on if its address can be read, a page exists and
// is_page_uri() accepts the address. The program's own first navigation and its reloads pass
// through here as well.
HRESULT on_navigation(WindowRun& run, ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri))) return args->put_Cancel(TRUE);
  const std::string target = take_string(uri);
  if (run.page && run.page->allows_navigation(target)) return S_OK;
  print_diagnostic(stderr, "window: navigation to %s refused\n", target.c_str());
  return args->put_Cancel(TRUE);
}

HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  LPWSTR uri = nullptr;
  // The result can be ignored: on failure the address stays null, take_string() turns that into an
  // empty string, and the window is refused all the same.
  args->get_Uri(&uri);
  print_diagnostic(stderr, "window: new window for %s refused\n", take_string(uri).c_str());
  // Handled without a window of our own: WebView2 opens none.
  return args->put_Handled(TRUE);
}

HRESULT on_process_failed(WindowRun& run, ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The whole web view is closed with it; only a new environment could show the page again.
      run.fail(Error{"the web view's browser process ended"});
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // A new renderer already shows an error page. The session lives on this side, so the page
      // is loaded again and finds it running.
      print_diagnostic(stderr, "window: the page's process ended; loading the page again\n");
      run.reload_page();
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // Raised again every few seconds while the page stays stuck: one reload at a time.
      if (!run.last_reload_ms ||
          GetTickCount64() - *run.last_reload_ms >= kUnresponsiveReloadGapMs) {
        // After a reload at tick 50000 a report at 55000 is ignored and one at 60000 reloads
        // again. A reload made because the renderer exited starts the same gap.
        print_diagnostic(stderr, "window: the page stopped responding; loading it again\n");
        run.reload_page();
      }
      break;
    default:
      // Other processes (GPU, utilities, subframes) are restarted by the runtime itself.
      break;
  }
  return S_OK;
}

// Registers the handlers before anything is loaded, so that the first document is already served
// from the embedded files and its navigation checked. The handlers hold the run by reference, so
// it has to stay alive for as long as they can be called.
Status connect_view(WindowRun& run) {
  ICoreWebView2* view = run.view.Get();
  ComPtr<ICoreWebView2Settings> settings;
  // Turns off zooming by the user with Ctrl and the wheel or the plus and minus keys. The run goes
  // on if this fails.
  if (SUCCEEDED(view->get_Settings(&settings))) settings->put_IsZoomControlEnabled(FALSE);

  // A token is needed to remove a handler. These stay for the life of the view, so one variable is
  // overwritten by each registration.
  EventRegistrationToken token{};
  auto* message =
      MessageReceived::make(IID_ICoreWebView2WebMessageReceivedEventHandler,
                            [&run](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                              return on_message(run, args);
                            });
  HRESULT result = view->add_WebMessageReceived(message, &token);
  // make() gave us one reference and the view adds its own when it accepts the handler. Ours is
  // released either way, so a refused handler is destroyed here; the handlers below follow the
  // same pattern.
  message->Release();
  if (FAILED(result)) return hresult_error("cannot receive the page's messages", result);

  // WebView2 raises the resource event just for addresses that match a filter, so without this one
  // the handler below would not be called.
  result = view->AddWebResourceRequestedFilter(
      platform::windows::to_wide_replacing(run.page->resource_filter()).c_str(),
      COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(result)) return hresult_error("cannot serve the page", result);
  auto* resource = ResourceRequested::make(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [&run](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        return on_resource_request(run, args);
      });
  result = view->add_WebResourceRequested(resource, &token);
  resource->Release();
  if (FAILED(result)) return hresult_error("cannot serve the page", result);

  auto* navigation = NavigationStarting::make(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [&run](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        return on_navigation(run, args);
      });
  result = view->add_NavigationStarting(navigation, &token);
  navigation->Release();
  if (FAILED(result)) return hresult_error("cannot watch the page's navigation", result);

  auto* new_window =
      NewWindowRequested::make(IID_ICoreWebView2NewWindowRequestedEventHandler,
                               [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                                 return on_new_window(args);
                               });
  result = view->add_NewWindowRequested(new_window, &token);
  new_window->Release();
  if (FAILED(result)) return hresult_error("cannot refuse new windows", result);

  auto* failed =
      ProcessFailed::make(IID_ICoreWebView2ProcessFailedEventHandler,
                          [&run](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                            return on_process_failed(run, args);
                          });
  result = view->add_ProcessFailed(failed, &token);
  failed->Release();
  if (FAILED(result)) return hresult_error("cannot watch the web view's processes", result);

  // The page is loaded once the bridge's script is in place, so that it runs before any of ours.
  auto* script_added = ScriptAdded::make(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [&run](HRESULT added, LPCWSTR) {
        // This runs later, from the message loop. If the window was closed in the meantime there
        // is no page any more, and nothing is loaded.
        if (FAILED(added)) {
          run.fail(hresult_error("cannot install the page's bridge", added));
        } else if (run.view && run.page) {
          run.view->Navigate(platform::windows::to_wide_replacing(run.page->start_uri()).c_str());
        }
        return S_OK;
      });
  result = view->AddScriptToExecuteOnDocumentCreated(
      platform::windows::to_wide_replacing(WebViewPage::bootstrap_script()).c_str(), script_added);
  script_added->Release();
  if (FAILED(result)) return hresult_error("cannot install the page's bridge", result);
  return {};
}

HRESULT on_controller(WindowRun& run, HRESULT result, ICoreWebView2Controller* controller) {
  if (!run.window) return S_OK;  // closed while the web view was being made
  if (FAILED(result) || !controller) {
    run.fail(hresult_error("cannot create the web view", result));
    return S_OK;
  }
  // The callback's pointer is borrowed; the assignment adds the reference that keeps the
  // controller, and with it the web view, alive after this call.
  run.controller = controller;
  if (FAILED(result = controller->get_CoreWebView2(&run.view))) {
    run.fail(hresult_error("cannot reach the web view", result));
    return S_OK;
  }
  // The order matters: the port has its view before the page that sends scripts through it is
  // made, and the page exists before connect_view() asks it for the filter and the start address.
  run.port.set_view(run.view.Get());
  run.page =
      std::make_unique<WebViewPage>(*run.settings, run.port, UiThreadQueue::poster(run.queue));
  // Makes up for the WM_SIZE messages that came while there was no controller to size.
  run.fit_view();
  // The web view paints the page's background until the page's first frame (white otherwise).
  // Asked by its IID: mingw knows no __uuidof for the SDK's interfaces.
  ComPtr<ICoreWebView2Controller2> controller2;
  // A runtime too old for this interface keeps the white background, and the run goes on.
  if (SUCCEEDED(run.controller->QueryInterface(
          IID_ICoreWebView2Controller2, reinterpret_cast<void**>(controller2.GetAddressOf())))) {
    controller2->put_DefaultBackgroundColor(
        COREWEBVIEW2_COLOR{255, kPageBackgroundRed, kPageBackgroundGreen, kPageBackgroundBlue});
  }
  run.controller->put_IsVisible(TRUE);
  // Lets the user type into the page without clicking on it first.
  run.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  // Handlers registered before a failure are not removed one by one: fail() destroys the window,
  // and WM_DESTROY closes the controller they belong to.
  if (auto connected = connect_view(run); !connected) run.fail(connected.error());
  return S_OK;
}

HRESULT on_environment(WindowRun& run, HRESULT result, ICoreWebView2Environment* environment) {
  // The user closed the window while the runtime was starting. That is an ordinary end, so even a
  // failed result is not recorded.
  if (!run.window) return S_OK;
  if (FAILED(result) || !environment) {
    run.fail(hresult_error("cannot start the WebView2 runtime", result));
    return S_OK;
  }
  run.environment = environment;
  auto* completed =
      ControllerCompleted::make(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                [&run](HRESULT made, ICoreWebView2Controller* controller) {
                                  return on_controller(run, made, controller);
                                });
  result = environment->CreateCoreWebView2Controller(run.window, completed);
  completed->Release();
  // Covers a creation that could not be started; one that fails later is reported to
  // on_controller().
  if (FAILED(result)) run.fail(hresult_error("cannot create the web view", result));
  return S_OK;
}

Status register_window_class(HINSTANCE instance) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kApplicationIcon));
  // Loaded at the small icon's own size, so that Windows picks the matching image from the group
  // and does not shrink the large one.
  window_class.hIconSm = static_cast<HICON>(
      LoadImageW(instance, MAKEINTRESOURCEW(kApplicationIcon), IMAGE_ICON,
                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  // The page's background while the web view is being made (the brush lives as long as the
  // process, like the class).
  window_class.hbrBackground =
      CreateSolidBrush(RGB(kPageBackgroundRed, kPageBackgroundGreen, kPageBackgroundBlue));
  window_class.lpszClassName = kWindowClass;
  // A second run in the same process finds the class from the first one still registered and uses
  // it.
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error::os("cannot register the window class", static_cast<long>(GetLastError()));
  }
  return {};
}

Status run_window(WindowRun& run) {
  const ShellSettings& settings = *run.settings;
  std::error_code made;
  // Made before the runtime starts, so that a folder that cannot be created is reported with its
  // path. A folder that already exists is no error.
  std::filesystem::create_directories(settings.storage.data, made);
  if (made) {
    return Error::os("cannot create " +
                         platform::windows::to_utf8_replacing(settings.storage.data.wstring()) +
                         ": " + made.message(),
                     made.value());
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (auto registered = register_window_class(instance); !registered) return registered;
  // A window of fixed size loses its sizing border and maximize button but keeps the title bar,
  // the system menu and the minimize button.
  const DWORD style = settings.window.resizable
                          ? WS_OVERLAPPEDWINDOW
                          : WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  const RECT place = initial_placement(settings.window, style, 0);
  // The last argument is what window_procedure() stores at WM_NCCREATE. Messages arrive during
  // this call, while run.window is still null, so their handlers must cope with that.
  run.window = CreateWindowExW(0, kWindowClass,
                               platform::windows::to_wide_replacing(settings.window.title).c_str(),
                               style, place.left, place.top, place.right - place.left,
                               place.bottom - place.top, nullptr, nullptr, instance, &run);
  if (!run.window) {
    return Error::os("cannot create the window", static_cast<long>(GetLastError()));
  }
  run.queue->attach(run.window);
  // Shown before there is a web view: the user sees a window in the page's background colour while
  // the runtime starts.
  ShowWindow(run.window, SW_SHOWNORMAL);
  UpdateWindow(run.window);
  SetForegroundWindow(run.window);

  auto* completed =
      EnvironmentCompleted::make(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 [&run](HRESULT result, ICoreWebView2Environment* environment) {
                                   return on_environment(run, result, environment);
                                 });
  // This just starts the work; on_environment() gets the outcome while the loop below runs.
  const HRESULT started = run.loader.create_environment(settings.storage.data.c_str(), completed);
  completed->Release();
  // fail() destroys the window, which posts the quit message, so the loop below is still entered
  // but soon ends and the error is returned after it.
  if (FAILED(started)) run.fail(hresult_error("cannot start the WebView2 runtime", started));

  MSG message;
  // GetMessageW returns 0 for the quit message and -1 for an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (run.failure) return *run.failure;
  return {};
}

}  // namespace

std::unique_ptr<WindowShell> make_window_shell() {
  return std::make_unique<Win32WindowShell>();
}

Status Win32WindowShell::run(const ShellSettings& settings) {
  // WebView2 lives in a single-threaded apartment on the window's thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Returns before the CoUninitialize() below, which may be called just for a successful
  // initialisation. S_FALSE, for a thread already initialised in the same mode, counts as a
  // success and needs its own CoUninitialize() too.
  if (FAILED(com)) return hresult_error("cannot initialise COM for the window", com);
  Status status;
  {
    // The block ends before CoUninitialize(), so the run's destructors, the loader's FreeLibrary
    // among them, still have the apartment.
    WindowRun run;
    run.settings = &settings;
    status = run.loader.load();
    if (status) status = run_window(run);
    // COM objects go before the apartment does.
    run.page.reset();
    run.port.set_view(nullptr);
    // After an ordinary close WM_DESTROY has already emptied the page and the port, and resetting
    // them again does nothing. The rest goes in the reverse order of its making: view, controller,
    // environment.
    run.view.Reset();
    run.controller.Reset();
    run.environment.Reset();
  }
  CoUninitialize();
  return status;
}

void show_fatal_error(const std::string& message) {
  // The reason reads as a sentence of its own under the headline.
  std::string reason = message;
  // Changes a first letter from a to z and leaves other bytes alone, including those of a UTF-8
  // sequence: "cannot create the window" becomes "Cannot create the window" and then gets its full
  // stop.
  if (!reason.empty() && reason[0] >= 'a' && reason[0] <= 'z') reason[0] -= 'a' - 'A';
  if (!reason.empty() && reason.back() != '.') reason += '.';
  const std::wstring text =
      platform::windows::to_wide_replacing("Talvora could not be run.\n\n" + reason);
  // The box has no owner, as the main window may never have been made or may already be gone.
  MessageBoxW(nullptr, text.c_str(), L"Talvora", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace talvora::app
