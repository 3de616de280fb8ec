// The stand-in's one environment with its one controller and web view, as the shell makes them,
// and the page it pretends to show: the script's steps act as that page and as the runtime's
// own processes (a renderer that ends, a browser that ends).
#pragma once

#include <string>
#include <vector>

#include "com_object.h"
#include "event_args.h"

namespace talvora::stand_in {

struct ServedResource {
  bool intercepted = false;  // false: the request would have gone to the network
  bool answered = false;     // a handler put a response
  int status = 0;
  std::string content_type;
  std::string body;
};

struct Runtime {
  HWND parent = nullptr;
  ComObject* environment = nullptr;
  ComObject* controller = nullptr;
  ComObject* view = nullptr;
  bool closed = false;

  std::vector<ICoreWebView2WebMessageReceivedEventHandler*> message_handlers;
  std::vector<ICoreWebView2WebResourceRequestedEventHandler*> resource_handlers;
  std::vector<ICoreWebView2NavigationStartingEventHandler*> navigation_handlers;
  std::vector<ICoreWebView2NewWindowRequestedEventHandler*> new_window_handlers;
  std::vector<ICoreWebView2ProcessFailedEventHandler*> process_failed_handlers;
  std::vector<std::wstring> filters;
  std::wstring document_script;  // injected at document creation

  std::wstring target;    // the address last navigated to, which a reload loads again
  std::wstring document;  // the loaded document's address; empty while none (or an error page)
  int documents_loaded = 0;
  int documents_before_failure = 0;  // documents_loaded when a process last failed
  int position_notices = 0;
  std::vector<std::string> scripts_run;  // ExecuteScript's texts, the bridge's replies

  std::vector<std::string> steps;
  std::size_t next_step = 0;
  bool steps_started = false;
};

Runtime& runtime();

ICoreWebView2Environment* make_environment();

// Raises NavigationStarting and, when the shell lets it proceed, loads the document.
void navigate(const std::wstring& uri, bool user_initiated);
// A request of the page through the shell's WebResourceRequested handlers.
ServedResource request(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
void raise_message(const std::wstring& source, const std::wstring& text);
void raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
// Returns whether the shell handled it (no window of its own opens then).
bool raise_new_window(const std::wstring& uri);
// Drops every handler, as a closed web view does.
void release_handlers();

// Runs the script's steps, one after another, from the first document's load on.
void start_steps();

}  // namespace talvora::stand_in
