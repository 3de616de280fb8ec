/*
 * Runs the window from opening to closing on one thread: run builds the WebKit objects, loads the
 * page and stays in the main loop until the window is destroyed. Page messages enter through
 * on_bridge_message and go to the router, whose replies come back through post_to_main_thread and
 * are evaluated as script in the view. The callbacks share one WindowRun. Closing by the user, a
 * termination signal and the loss of the web process all end in on_window_destroyed, which quits
 * the loop; run then releases its objects and returns the recorded failure, if there is one.
 */
#include "shell/gtk/gtk_window_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "diagnostic_log.h"
#include "shell/gtk/gtk_page_scheme.h"
#include "shell/gtk/termination_signals.h"

namespace talvora::app {

namespace {

constexpr const char* kBridgeChannel = "talvora";
constexpr const char* kTestChannel = "talvora_test";

// Everything one run of the window holds; lives on the run's stack.
struct WindowRun {
  GMainLoop* loop = nullptr;
  // Null once destroyed; the other closing paths test it so that the window is not destroyed
  // twice.
  GtkWidget* window = nullptr;
  // Held with a reference of run's own, so the view outlasts the window that contains it.
  WebKitWebView* view = nullptr;
  std::unique_ptr<PageCallRouter> router;
  std::function<void()> on_closed;
  // Set when the web process ended without a termination signal; becomes run's status after the
  // loop.
  std::optional<Error> failure;
};

// Queues `job` on the main loop; callable from any thread. Always deferred, never run inline, so
// a reply given inside a call does not re-enter the message handler.
void post_to_main_thread(std::function<void()> job) {
  // Default priority puts the job ahead of GTK's redraws, which a plain idle source would wait
  // behind. The job lives on the heap and is deleted by the destroy notification, after it has run
  // once or when its source is dropped unrun.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string message_text(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Anything but a string becomes empty text, which parse_page_call refuses as a message without
  // an id.
  if (!jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string copy(text ? text : "");
  g_free(text);
  return copy;
}

void on_bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  // The router is gone once the window is destroyed, while this handler stays connected until the
  // end of run.
  if (run->router) run->router->on_message(message_text(result));
}

void on_test_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  std::printf("TALVORA_TEST %s\n", message_text(result).c_str());
  // Flushed per line, so that a reader on a pipe gets each report at once rather than when the
  // buffer fills.
  std::fflush(stdout);
}

bool is_page_uri(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  return uri == "about:blank" || (uri.substr(0, origin.size()) == origin &&
                                  uri.size() > origin.size() && uri[origin.size()] == '/');
}

// The page and everything it navigates to stay inside the embedded files; new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are of another type, for which the cast below would be wrong; FALSE leaves
  // them to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A new-window request fails the type test even for a page address, so it is refused like a
  // foreign one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && is_page_uri(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    print_diagnostic(stderr, "window: navigation to %s refused\n", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  // The flag is set in the signal handler itself, so this test holds even if the web process's end
  // is dispatched before the signal's byte in the pipe.
  if (TerminationSignals::received()) {
    // Interrupted from the terminal: the web view's process got the signal too.
    if (run->window) gtk_widget_destroy(run->window);
    return;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                    : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                       : "was terminated";
  // Recorded before the window is destroyed, since that makes the loop quit and run then reads the
  // failure.
  run->failure = Error{std::string("the web view's process ") + why};
  if (run->window) gtk_widget_destroy(run->window);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  run->router.reset();  // late replies now find no page to settle
  run->window = nullptr;
  // Quitting only marks the loop; it returns after this handler has finished, so on_closed has run
  // before run continues.
  g_main_loop_quit(run->loop);
  if (run->on_closed) run->on_closed();
}

Status make_directory(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  // The error code decides, not the return value: create_directories returns false without an
  // error when the directory already exists.
  if (error)
    return Error::os("cannot create " + path.string() + ": " + error.message(), error.value());
  return {};
}

// The window and the web view start in the page's background colour.
void paint_page_background(GtkWidget* window, WebKitWebView* view) {
  const GdkRGBA colour{kPageBackgroundRed / 255.0, kPageBackgroundGreen / 255.0,
                       kPageBackgroundBlue / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &colour);
  // The text takes 37 characters and the terminator while each colour part is within 0 to 255, two
  // hex digits each.
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", kPageBackgroundRed,
                kPageBackgroundGreen, kPageBackgroundBlue);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider.
  g_object_unref(provider);
}

// The panel redraws a few small areas twice a second while connected. Painted directly, only
// those areas are redrawn; composited, every update renders the whole page through GL, which
// without a GPU (software GL, as under Xvfb or in a virtual machine) cost the page's process
// about twice the CPU.
void draw_without_compositing(WebKitWebView* view) {
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

std::string start_uri(const ShellSettings& settings) {
  std::string uri = std::string(kPageOrigin) + settings.start_path;
  // The "?" is added here, so start_query comes without it: "/index.html" and "a=1" give the
  // origin followed by /index.html?a=1.
  if (!settings.start_query.empty()) uri += "?" + settings.start_query;
  return uri;
}

}  // namespace

std::unique_ptr<WindowShell> make_window_shell() {
  return std::make_unique<GtkWindowShell>();
}

// Shows nothing here; run_process has already written the message to stderr when it calls this.
void show_fatal_error(const std::string&) {}

Status GtkWindowShell::run(const ShellSettings& settings) {
  g_set_prgname("talvora");
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  // Failures up to this point return directly, as no WebKit object exists yet that would need
  // releasing.
  if (auto made = make_directory(settings.storage.data); !made) return made;
  if (auto made = make_directory(settings.storage.cache); !made) return made;

  // Callbacks receive this object's address, so it must stay in place until the loop has ended and
  // the handlers are disconnected.
  WindowRun run;
  run.on_closed = settings.on_closed;
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", settings.storage.data.c_str(), "base-cache-directory",
      settings.storage.cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  // The page's files come from memory through the scheme handler, so WebKit's own resource cache
  // would gain nothing.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context, settings.page);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bootstrap = bridge_bootstrap_script(
      std::string("window.webkit.messageHandlers.") + kBridgeChannel + ".postMessage");
  // Injected at document start, so that invoke exists before any of the page's scripts run, and in
  // the top frame only.
  WebKitUserScript* script =
      webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!settings.driver_script.empty()) {
    // Injected at document end, when the bridge and the parsed document are both there for it to
    // use.
    WebKitUserScript* driver =
        webkit_user_script_new(settings.driver_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, driver);
    webkit_user_script_unref(driver);
  }
  bool channels_ready =
      webkit_user_content_manager_register_script_message_handler(content, kBridgeChannel);
  // The detail after "::" must equal kBridgeChannel, and likewise kTestChannel below; a mismatch
  // would leave messages undelivered without an error.
  g_signal_connect(content, "script-message-received::talvora", G_CALLBACK(on_bridge_message),
                   &run);
  if (settings.test_report_channel) {
    channels_ready = channels_ready && webkit_user_content_manager_register_script_message_handler(
                                           content, kTestChannel);
    g_signal_connect(content, "script-message-received::talvora_test", G_CALLBACK(on_test_message),
                     nullptr);
  }

  Status status;
  if (!channels_ready) {
    status = Error{"cannot register the page's message channel"};
  } else {
    // A new widget has a floating reference. Sinking it makes it run's own, so the view stays
    // valid after the window drops it and until the unref at the end.
    run.view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr)));
    draw_without_compositing(run.view);
    g_signal_connect(run.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(run.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     &run);

    run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(run.window);
    gtk_window_set_title(window, settings.window.title.c_str());
    gtk_window_set_role(window, settings.window.label.c_str());
    gtk_window_set_default_size(window, settings.window.width, settings.window.height);
    gtk_window_set_position(window,
                            settings.window.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_resizable(window, settings.window.resizable);
    gtk_window_set_decorated(window, TRUE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
    paint_page_background(run.window, run.view);
    g_signal_connect(run.window, "destroy", G_CALLBACK(on_window_destroyed), &run);

    WebKitWebView* view = run.view;
    // The script runner can hold a plain view pointer: replies reach it only while the router
    // lives, and the router is reset before the view is released. The router is made before the
    // page is loaded, so the first call finds it.
    run.router = std::make_unique<PageCallRouter>(
        settings.calls, settings.may_block, post_to_main_thread, [view](const std::string& text) {
          webkit_web_view_evaluate_javascript(view, text.c_str(), static_cast<gssize>(text.size()),
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
        });

    webkit_web_view_load_uri(run.view, start_uri(settings).c_str());
    gtk_widget_show_all(run.window);
    gtk_window_present(window);

    // Scoped to this block, so the previous signal handlers are back before the objects below are
    // released. The callback needs the running loop, hence a signal arriving earlier takes effect
    // once the loop starts.
    TerminationSignals signals(
        [](void* data) {
          auto* closing = static_cast<WindowRun*>(data);
          if (closing->window) gtk_widget_destroy(closing->window);
        },
        &run);
    run.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    if (run.failure) status = *run.failure;
  }

  // Already empty when the window was destroyed, and never made when the channels could not be
  // registered.
  run.router.reset();
  // Removes the message handler that carries the address of `run`, which is about to go out of
  // scope.
  g_signal_handlers_disconnect_by_data(content, &run);
  // Null when the channels failed, because the view was never created.
  if (run.view) g_object_unref(run.view);
  g_object_unref(content);
  g_object_unref(context);
  g_object_unref(data_manager);
  return status;
}

}  // namespace talvora::app
