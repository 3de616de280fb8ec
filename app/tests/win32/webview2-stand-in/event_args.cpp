#include "event_args.h"

#include <cctype>
#include <utility>

namespace talvora::stand_in {

namespace {

// The table is a function-local static, so it is built on the first call and its address stays
// valid for the objects that point to it.
const ICoreWebView2WebResourceResponseVtbl* response_vtable() {
  static const auto table = make_vtable<ICoreWebView2WebResourceResponseVtbl>([](auto& t) {
    t.get_StatusCode = [](ICoreWebView2WebResourceResponse* me, int* status) {
      *status = self<Response>(me).status;
      return S_OK;
    };
  });
  return &table;
}

// Both getters hand out a fresh copy of the text, which the caller must free; the request keeps
// its own.
const ICoreWebView2WebResourceRequestVtbl* request_vtable() {
  static const auto table = make_vtable<ICoreWebView2WebResourceRequestVtbl>([](auto& t) {
    t.get_Uri = [](ICoreWebView2WebResourceRequest* me, LPWSTR* uri) {
      return co_task_string(self<Request>(me).uri, uri);
    };
    t.get_Method = [](ICoreWebView2WebResourceRequest* me, LPWSTR* method) {
      return co_task_string(self<Request>(me).method, method);
    };
  });
  return &table;
}

const ICoreWebView2WebResourceRequestedEventArgsVtbl* resource_requested_vtable() {
  static const auto table =
      make_vtable<ICoreWebView2WebResourceRequestedEventArgsVtbl>([](auto& t) {
        t.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* me,
                           ICoreWebView2WebResourceRequest** request) {
          auto& args = self<ResourceRequestedArgs>(me);
          // A COM getter gives its caller a reference of its own, so one is added here. Without it
          // the caller's release would destroy a request the arguments still hold.
          add_ref(args.request);
          *request = reinterpret_cast<ICoreWebView2WebResourceRequest*>(args.request);
          return S_OK;
        };
        t.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* me,
                            ICoreWebView2WebResourceResponse* response) {
          auto& args = self<ResourceRequestedArgs>(me);
          // The new response is referenced before the old one is released. In the other order,
          // setting the same response again could destroy it in between. Passing null just drops
          // the current one.
          if (response) add_ref(response);
          if (args.response) release(args.response);
          // Only this stand-in's environment makes responses.
          args.response = response ? &self<Response>(response) : nullptr;
          return S_OK;
        };
        t.get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs* me,
                                   COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
          *context = self<ResourceRequestedArgs>(me).context;
          return S_OK;
        };
      });
  return &table;
}

// The text getter always succeeds in finding a string here, since the message is stored as text;
// it can still fail on a null output pointer or lack of memory.
const ICoreWebView2WebMessageReceivedEventArgsVtbl* message_vtable() {
  static const auto table = make_vtable<ICoreWebView2WebMessageReceivedEventArgsVtbl>([](auto& t) {
    t.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* me, LPWSTR* source) {
      return co_task_string(self<MessageArgs>(me).source, source);
    };
    t.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* me, LPWSTR* text) {
      return co_task_string(self<MessageArgs>(me).text, text);
    };
  });
  return &table;
}

// Cancel starts as FALSE, so a navigation goes uncancelled unless the handler sets it. The value
// is stored and nothing is stopped here; acting on it is up to whoever raised the event.
const ICoreWebView2NavigationStartingEventArgsVtbl* navigation_vtable() {
  static const auto table = make_vtable<ICoreWebView2NavigationStartingEventArgsVtbl>([](auto& t) {
    t.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* me, LPWSTR* uri) {
      return co_task_string(self<NavigationArgs>(me).uri, uri);
    };
    t.get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs* me, BOOL* value) {
      *value = self<NavigationArgs>(me).user_initiated;
      return S_OK;
    };
    // Redirects are not modelled, so the answer is the same for any navigation.
    t.get_IsRedirected = [](ICoreWebView2NavigationStartingEventArgs*, BOOL* value) {
      *value = FALSE;
      return S_OK;
    };
    t.get_Cancel = [](ICoreWebView2NavigationStartingEventArgs* me, BOOL* value) {
      *value = self<NavigationArgs>(me).cancel;
      return S_OK;
    };
    t.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* me, BOOL value) {
      self<NavigationArgs>(me).cancel = value;
      return S_OK;
    };
  });
  return &table;
}

// Handled starts as FALSE and is kept as the handler last set it.
const ICoreWebView2NewWindowRequestedEventArgsVtbl* new_window_vtable() {
  static const auto table = make_vtable<ICoreWebView2NewWindowRequestedEventArgsVtbl>([](auto& t) {
    t.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* me, LPWSTR* uri) {
      return co_task_string(self<NewWindowArgs>(me).uri, uri);
    };
    t.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* me, BOOL value) {
      self<NewWindowArgs>(me).handled = value;
      return S_OK;
    };
    t.get_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* me, BOOL* value) {
      *value = self<NewWindowArgs>(me).handled;
      return S_OK;
    };
    t.put_NewWindow = [](ICoreWebView2NewWindowRequestedEventArgs* me, ICoreWebView2* window) {
      // Just the fact that a window was given is recorded. No reference is taken, so the pointer
      // must not be used later.
      self<NewWindowArgs>(me).window_given = window != nullptr;
      return S_OK;
    };
  });
  return &table;
}

// The kind is fixed when the arguments are made; other details of the failure are left to the
// logging placeholders.
const ICoreWebView2ProcessFailedEventArgsVtbl* process_failed_vtable() {
  static const auto table = make_vtable<ICoreWebView2ProcessFailedEventArgsVtbl>([](auto& t) {
    t.get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs* me,
                                 COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
      *kind = self<ProcessFailedArgs>(me).kind;
      return S_OK;
    };
  });
  return &table;
}

}  // namespace

// Drops the reference taken over from the maker and the one taken when a response was set. Either
// object lives on if someone else still holds a reference.
ResourceRequestedArgs::~ResourceRequestedArgs() {
  if (request) release(request);
  if (response) release(response);
}

Response* make_response(IStream* body, int status, LPCWSTR reason, LPCWSTR headers) {
  auto* response = make_object<Response>(response_vtable(), "WebResourceResponse",
                                         IID_ICoreWebView2WebResourceResponse);
  // The response keeps its own reference to the stream, released in its destructor, so the caller
  // may release the stream as soon as this returns. A null stream means an empty body.
  if (body) body->lpVtbl->AddRef(body);
  response->body = body;
  response->status = status;
  // A wide string cannot be built from a null pointer, so null becomes empty text here and for the
  // headers.
  response->reason = reason ? reason : L"";
  response->headers = headers ? headers : L"";
  return response;
}

ResourceRequestedArgs* make_resource_requested(std::wstring uri, std::wstring method,
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  auto* request = make_object<Request>(request_vtable(), "WebResourceRequest",
                                       IID_ICoreWebView2WebResourceRequest);
  request->uri = std::move(uri);
  request->method = std::move(method);
  auto* args = make_object<ResourceRequestedArgs>(resource_requested_vtable(),
                                                  "WebResourceRequestedEventArgs",
                                                  IID_ICoreWebView2WebResourceRequestedEventArgs);
  // The request's initial reference passes to the arguments without an extra add_ref; their
  // destructor gives it back. The response stays null until the handler puts one, which is how the
  // raiser can tell that a request went unanswered.
  args->request = request;
  args->context = context;
  return args;
}

// The caller owns the one reference and must release it after raising the event, as with the other
// makers.
MessageArgs* make_message(std::wstring source, std::wstring text) {
  auto* args = make_object<MessageArgs>(message_vtable(), "WebMessageReceivedEventArgs",
                                        IID_ICoreWebView2WebMessageReceivedEventArgs);
  args->source = std::move(source);
  args->text = std::move(text);
  return args;
}

// The cancel flag is left at its default, so read it only after the handlers have run.
NavigationArgs* make_navigation(std::wstring uri, bool user_initiated) {
  auto* args = make_object<NavigationArgs>(navigation_vtable(), "NavigationStartingEventArgs",
                                           IID_ICoreWebView2NavigationStartingEventArgs);
  args->uri = std::move(uri);
  args->user_initiated = user_initiated;
  return args;
}

NewWindowArgs* make_new_window(std::wstring uri) {
  auto* args = make_object<NewWindowArgs>(new_window_vtable(), "NewWindowRequestedEventArgs",
                                          IID_ICoreWebView2NewWindowRequestedEventArgs);
  args->uri = std::move(uri);
  return args;
}

ProcessFailedArgs* make_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  auto* args = make_object<ProcessFailedArgs>(process_failed_vtable(), "ProcessFailedEventArgs",
                                              IID_ICoreWebView2ProcessFailedEventArgs);
  args->kind = kind;
  return args;
}

// Leaves the stream at its end, but a second call works too because each call seeks back to the
// start. A response without a stream gives an empty string.
std::string read_body(Response& response) {
  std::string body;
  IStream* stream = response.body;
  if (!stream) return body;
  LARGE_INTEGER start{};
  // The stream is shared with whoever made it, and its position may be past the data just written,
  // so reading from there could miss the body.
  stream->lpVtbl->Seek(stream, start, STREAM_SEEK_SET, nullptr);
  char chunk[16384];
  for (;;) {
    ULONG got = 0;
    const HRESULT read = stream->lpVtbl->Read(stream, chunk, sizeof chunk, &got);
    // Appended before the result is checked, so bytes delivered along with an error are kept. A
    // short read does not end the loop; a read of zero bytes or a failure does.
    body.append(chunk, got);
    if (FAILED(read) || got == 0) break;
  }
  return body;
}

// Compares names without regard to case and returns the first match. For "cache-control" in
// "Content-Type: text/css\r\nCache-Control: no-cache", the first line has its colon at 12, not 13,
// and is passed over; the second starts at 24, has its colon at 13, matches, and yields
// "no-cache".
std::string header_value(const std::wstring& headers, std::string_view name) {
  const std::string text = utf8(headers);
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find("\r\n", line_start);
    // The last header may have no line break after it, so the line then runs to the end of the
    // text.
    if (line_end == std::string::npos) line_end = text.size();
    const std::string_view line(text.data() + line_start, line_end - line_start);
    const std::size_t colon = line.find(':');
    // A line without a colon gives npos, which no name length equals, so it is skipped. Equal
    // lengths also keep the loop below within both strings.
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) {
        // The casts matter: tolower is undefined for the negative values a plain char can hold.
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
    }
    line_start = line_end + 2;
  }
  return {};
}

}  // namespace talvora::stand_in
