// What the runtime does for the page: navigations, resource requests, web messages and process
// failures, each raised through the handlers the shell added.
#include "host.h"
#include "runtime.h"

namespace talvora::stand_in {

namespace {

// A filter's "*" matches any run of characters, as WebView2's filters do.
bool matches(std::wstring_view filter, std::wstring_view uri) {
  // An empty filter accepts only an empty rest, so a filter without a star must match the whole
  // address, not just its beginning.
  if (filter.empty()) return uri.empty();
  if (filter.front() == L'*') {
    // Lets the star take 0, 1, 2 and more characters until the rest of the filter fits. The bound
    // is inclusive because a closing star succeeds only once it has taken everything: "a*" against
    // "abc" gets there at skip 2, where both rests are empty.
    for (std::size_t skip = 0; skip <= uri.size(); ++skip) {
      if (matches(filter.substr(1), uri.substr(skip))) return true;
    }
    return false;
  }
  return !uri.empty() && filter.front() == uri.front() && matches(filter.substr(1), uri.substr(1));
}

ICoreWebView2* view_interface() {
  return reinterpret_cast<ICoreWebView2*>(runtime().view);
}

template <typename Handler, typename Args>
void raise(const std::vector<Handler*>& handlers, Args* args) {
  // A copy: a handler may close the web view, which drops the list.
  const std::vector<Handler*> current = handlers;
  // Takes a reference on each handler before the first one runs: if that one closes the view,
  // release_handlers gives up the list's references, yet the later handlers in the copy are still
  // called.
  for (auto* handler : current) handler->lpVtbl->AddRef(handler);
  for (auto* handler : current) {
    handler->lpVtbl->Invoke(handler, view_interface(), args);
    handler->lpVtbl->Release(handler);
  }
}

}  // namespace

ServedResource request(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  Runtime& run = runtime();
  ServedResource served;
  // Only the address decides; the context is passed on to the handlers but not compared with what
  // a filter was registered for.
  for (const auto& filter : run.filters) served.intercepted |= matches(filter, uri);
  // After a close, a matching address still reports intercepted but stays unanswered, which
  // navigate and the fetch step treat as going to the network.
  if (!served.intercepted || run.closed) return served;
  auto* args = make_resource_requested(uri, L"GET", context);
  raise(run.resource_handlers, reinterpret_cast<ICoreWebView2WebResourceRequestedEventArgs*>(
                                   static_cast<ComObject*>(args)));
  // Read as soon as the last handler has returned, so a response set later is not seen.
  if (args->response) {
    served.answered = true;
    served.status = args->response->status;
    served.content_type = header_value(args->response->headers, "Content-Type");
    served.body = read_body(*args->response);
  }
  release(args);
  return served;
}

void navigate(const std::wstring& uri, bool user_initiated) {
  Runtime& run = runtime();
  if (run.closed) return;
  auto* args = make_navigation(uri, user_initiated);
  raise(run.navigation_handlers,
        reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(static_cast<ComObject*>(args)));
  // Copied out first, since the release may end the life of args.
  const bool cancelled = args->cancel;
  release(args);
  if (cancelled) {
    host().log("navigation " + utf8(uri) + " refused");
    return;
  }
  host().log("navigation " + utf8(uri) + " allowed");
  // Set only past the refusal, so a navigation the page starts and the shell refuses leaves the
  // reload address as it was.
  run.target = uri;
  const ServedResource document = request(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  if (!document.intercepted || !document.answered) {
    // The real runtime would fetch it from the network.
    host().log("document " + utf8(uri) + " from the network");
    // With no document, ExecuteScript marks its text "(no page)" and the post step has no page to
    // speak for. The target stays, so a reload tries this address again.
    run.document.clear();
    return;
  }
  run.document = uri;
  // await_document compares this count with the one it saw at its start, so loading the same
  // address again also counts as new.
  ++run.documents_loaded;
  // Judged from the script the shell registered, not from the body it served.
  const bool bridged =
      run.document_script.find(L"chrome.webview.postMessage") != std::wstring::npos;
  host().log("document " + utf8(uri) + " " + std::to_string(document.status) + " " +
             document.content_type + (bridged ? " with the bridge" : " without the bridge"));
  // Steps can navigate too; without this flag each further load would start a second chain running
  // through the same script.
  if (!run.steps_started) {
    run.steps_started = true;
    start_steps();
  }
}

void raise_message(const std::wstring& source, const std::wstring& text) {
  auto* args = make_message(source, text);
  raise(runtime().message_handlers,
        reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(static_cast<ComObject*>(args)));
  release(args);
}

void raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  auto* args = make_process_failed(kind);
  raise(runtime().process_failed_handlers,
        reinterpret_cast<ICoreWebView2ProcessFailedEventArgs*>(static_cast<ComObject*>(args)));
  release(args);
}

bool raise_new_window(const std::wstring& uri) {
  auto* args = make_new_window(uri);
  raise(runtime().new_window_handlers,
        reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(static_cast<ComObject*>(args)));
  const bool handled = args->handled || args->window_given;
  release(args);
  return handled;
}

}  // namespace talvora::stand_in
