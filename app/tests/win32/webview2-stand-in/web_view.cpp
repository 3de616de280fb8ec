// The environment, controller, web view and settings objects.
#include <cstdio>

#include "host.h"
#include "runtime.h"

namespace talvora::stand_in {

namespace {

// These types add nothing to ComObject: what an object does comes from the vtable given to
// make_object. The state lives in runtime(), which is why the functions below ignore their object
// argument.
struct Environment : ComObject {};
struct Controller : ComObject {};
struct WebView : ComObject {};
struct Settings : ComObject {};

// The list owns one reference to each handler, given back in release_handlers. A null handler or
// token is turned down before anything changes.
template <typename Handler>
HRESULT add_handler(std::vector<Handler*>& list, Handler* handler, EventRegistrationToken* token) {
  if (!handler || !token) return E_POINTER;
  handler->lpVtbl->AddRef(handler);
  list.push_back(handler);
  // Each handler type gets its own counter from the template, so tokens are unique within one
  // event only: the first message handler and the first navigation handler both get 1.
  static INT64 next_token = 1;
  token->value = next_token++;
  return S_OK;
}

std::string rect_text(const RECT& rect) {
  return std::to_string(rect.left) + " " + std::to_string(rect.top) + " " +
         std::to_string(rect.right) + " " + std::to_string(rect.bottom);
}

const ICoreWebView2SettingsVtbl* settings_vtable() {
  static const auto table = make_vtable<ICoreWebView2SettingsVtbl>([](auto& t) {
    t.put_IsZoomControlEnabled = [](ICoreWebView2Settings*, BOOL enabled) {
      host().log(std::string("zoom control ") + (enabled ? "on" : "off"));
      return S_OK;
    };
  });
  return &table;
}

const ICoreWebView2Vtbl* web_view_vtable() {
  static const auto table = make_vtable<ICoreWebView2Vtbl>([](auto& t) {
    // Each call makes a new object; nothing about the settings is stored, the zoom choice is only
    // logged.
    t.get_Settings = [](ICoreWebView2*, ICoreWebView2Settings** settings) {
      *settings = reinterpret_cast<ICoreWebView2Settings*>(
          make_object<Settings>(settings_vtable(), "Settings", IID_ICoreWebView2Settings));
      return S_OK;
    };
    t.add_WebMessageReceived = [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventHandler* h,
                                  EventRegistrationToken* token) {
      return add_handler(runtime().message_handlers, h, token);
    };
    t.add_WebResourceRequested = [](ICoreWebView2*,
                                    ICoreWebView2WebResourceRequestedEventHandler* h,
                                    EventRegistrationToken* token) {
      return add_handler(runtime().resource_handlers, h, token);
    };
    t.add_NavigationStarting = [](ICoreWebView2*, ICoreWebView2NavigationStartingEventHandler* h,
                                  EventRegistrationToken* token) {
      return add_handler(runtime().navigation_handlers, h, token);
    };
    t.add_NewWindowRequested = [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventHandler* h,
                                  EventRegistrationToken* token) {
      return add_handler(runtime().new_window_handlers, h, token);
    };
    t.add_ProcessFailed = [](ICoreWebView2*, ICoreWebView2ProcessFailedEventHandler* h,
                             EventRegistrationToken* token) {
      return add_handler(runtime().process_failed_handlers, h, token);
    };
    t.AddWebResourceRequestedFilter = [](ICoreWebView2*, LPCWSTR filter,
                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
      // The context goes to the log alone; request matches against the address pattern by itself.
      runtime().filters.push_back(filter);
      host().log("filter " + utf8(filter) + " context " + std::to_string(context));
      return S_OK;
    };
    t.AddScriptToExecuteOnDocumentCreated =
        [](ICoreWebView2*, LPCWSTR script,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
          // One script is kept: a later call replaces the earlier text, and navigate searches this
          // text for the bridge.
          runtime().document_script = script;
          host().log("document script added (" + std::to_string(wcslen(script)) + " characters)");
          if (handler) {
            // The caller may drop its handler once this call returns, so the posted job holds its
            // own reference until it has run.
            handler->lpVtbl->AddRef(handler);
            host().post([handler] {
              handler->lpVtbl->Invoke(handler, S_OK, L"stand-in-script-1");
              handler->lpVtbl->Release(handler);
            });
          }
          return S_OK;
        };
    t.Navigate = [](ICoreWebView2*, LPCWSTR uri) {
      // A copy, because the job runs after the caller's string may be gone.
      std::wstring target = uri;
      host().log("navigate " + utf8(target));
      // Set at once rather than in the job, so a reload asked for before the job runs goes to this
      // address. It stays even if the shell then refuses the navigation.
      runtime().target = target;
      // Posted so that the caller returns before its NavigationStarting handlers are called.
      host().post([target] { navigate(target, false); });
      return S_OK;
    };
    t.Reload = [](ICoreWebView2*) {
      host().log("reload");
      std::wstring target = runtime().target;
      // Nothing has been navigated to yet, so there is nothing to load; this still counts as
      // success.
      if (target.empty()) return S_OK;
      host().post([target] { navigate(target, false); });
      return S_OK;
    };
    t.ExecuteScript = [](ICoreWebView2*, LPCWSTR script,
                         ICoreWebView2ExecuteScriptCompletedHandler* handler) {
      Runtime& run = runtime();
      std::string text = utf8(script);
      // A script sent while no document is loaded runs nowhere.
      if (run.document.empty()) text = "(no page) " + text;
      // The whole text is kept, while the log gets at most 400 bytes of it. The await step
      // searches these texts from the first one on, so a script run before the step began
      // satisfies it too.
      run.scripts_run.push_back(text);
      host().log("execute " + text.substr(0, 400));
      if (handler) {
        // Held for the posted job, as with the document script; the result is "null" whatever the
        // script says.
        handler->lpVtbl->AddRef(handler);
        host().post([handler] {
          handler->lpVtbl->Invoke(handler, S_OK, L"null");
          handler->lpVtbl->Release(handler);
        });
      }
      return S_OK;
    };
    // Gives the loaded document, not the target: empty before the first load, after a network
    // fallback and after a renderer or browser exit.
    t.get_Source = [](ICoreWebView2*, LPWSTR* uri) {
      return co_task_string(runtime().document, uri);
    };
  });
  return &table;
}

const ICoreWebView2ControllerVtbl* controller_vtable() {
  static const auto table = make_vtable<ICoreWebView2ControllerVtbl>([](auto& t) {
    t.put_IsVisible = [](ICoreWebView2Controller*, BOOL visible) {
      host().log(std::string("visible ") + (visible ? "yes" : "no"));
      return S_OK;
    };
    t.put_Bounds = [](ICoreWebView2Controller*, RECT bounds) {
      host().log("bounds " + rect_text(bounds));
      return S_OK;
    };
    t.MoveFocus = [](ICoreWebView2Controller*, COREWEBVIEW2_MOVE_FOCUS_REASON) {
      host().log("focus");
      return S_OK;
    };
    t.get_ParentWindow = [](ICoreWebView2Controller*, HWND* parent) {
      *parent = runtime().parent;
      return S_OK;
    };
    t.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) {
      Runtime& run = runtime();
      // The move and drag steps read this count before and after they act: 2 before and 3 after is
      // logged as "notices 1".
      ++run.position_notices;
      RECT place{};
      GetWindowRect(run.parent, &place);
      host().log("position changed " + std::to_string(place.left) + " " +
                 std::to_string(place.top));
      return S_OK;
    };
    t.Close = [](ICoreWebView2Controller*) {
      Runtime& run = runtime();
      // A repeated close is harmless and logs nothing, so the log holds one close time.
      if (run.closed) return S_OK;
      // Set before the handlers go: from here on navigate returns at once, request calls no
      // handler and run_next_step ends the chain of steps.
      run.closed = true;
      host().log("controller closed " + std::to_string(unix_ms()));
      release_handlers();
      return S_OK;
    };
    t.get_CoreWebView2 = [](ICoreWebView2Controller*, ICoreWebView2** view) {
      Runtime& run = runtime();
      // Once closed, the view is no longer handed out, though the pointer in the runtime remains.
      if (run.closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      // The reference belongs to the caller; the runtime keeps its own.
      add_ref(run.view);
      *view = reinterpret_cast<ICoreWebView2*>(run.view);
      return S_OK;
    };
  });
  return &table;
}

const ICoreWebView2EnvironmentVtbl* environment_vtable() {
  static const auto table = make_vtable<ICoreWebView2EnvironmentVtbl>([](auto& t) {
    t.CreateCoreWebView2Controller =
        [](ICoreWebView2Environment*, HWND parent,
           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
          if (!handler) return E_POINTER;
          Runtime& run = runtime();
          // Later steps move, drag and close this window, and get_ParentWindow returns it.
          run.parent = parent;
          // A bad window is only reported; creation goes on all the same.
          host().log(std::string("controller requested, parent is ") +
                     (IsWindow(parent) ? "a window" : "not a window"));
          handler->lpVtbl->AddRef(handler);
          // The objects are made inside the job, so the runtime has no view or controller until
          // the message loop has run it.
          host().post([handler] {
            Runtime& run = runtime();
            // The view must exist before the handler is invoked, because the handler can ask the
            // controller for it straight away.
            run.view = make_object<WebView>(web_view_vtable(), "WebView", IID_ICoreWebView2);
            run.controller = make_object<Controller>(controller_vtable(), "Controller",
                                                     IID_ICoreWebView2Controller);
            handler->lpVtbl->Invoke(handler, S_OK,
                                    reinterpret_cast<ICoreWebView2Controller*>(run.controller));
            handler->lpVtbl->Release(handler);
          });
          return S_OK;
        };
    t.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status,
                                     LPCWSTR reason, LPCWSTR headers,
                                     ICoreWebView2WebResourceResponse** response) {
      if (!response) return E_POINTER;
      *response = reinterpret_cast<ICoreWebView2WebResourceResponse*>(
          make_response(content, status, reason, headers));
      return S_OK;
    };
    t.get_BrowserVersionString = [](ICoreWebView2Environment*, LPWSTR* version) {
      return co_task_string(L"0.0.0.0 stand-in", version);
    };
  });
  return &table;
}

}  // namespace

// Built on the first call and shared by all the objects, which is how page, steps and vtables see
// the same state.
Runtime& runtime() {
  static Runtime instance;
  return instance;
}

ICoreWebView2Environment* make_environment() {
  Runtime& run = runtime();
  run.environment =
      make_object<Environment>(environment_vtable(), "Environment", IID_ICoreWebView2Environment);
  return reinterpret_cast<ICoreWebView2Environment*>(run.environment);
}

// Safe to run from within a handler, since raise works on its own copy with its own references.
// With the lists empty, later events reach nobody.
void release_handlers() {
  Runtime& run = runtime();
  auto drop = [](auto& list) {
    for (auto* handler : list) handler->lpVtbl->Release(handler);
    list.clear();
  };
  drop(run.message_handlers);
  drop(run.resource_handlers);
  drop(run.navigation_handlers);
  drop(run.new_window_handlers);
  drop(run.process_failed_handlers);
}

}  // namespace talvora::stand_in
