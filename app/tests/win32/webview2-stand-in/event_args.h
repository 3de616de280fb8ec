// The event arguments the stand-in raises its events with, and the response object the shell
// makes through the environment.
#pragma once

#include <string>

#include "com_object.h"

namespace talvora::stand_in {

struct Response : ComObject {
  IStream* body = nullptr;
  int status = 0;
  std::wstring reason;
  std::wstring headers;
  ~Response() {
    if (body) body->lpVtbl->Release(body);
  }
};

struct Request : ComObject {
  std::wstring uri;
  std::wstring method;
};

struct ResourceRequestedArgs : ComObject {
  Request* request = nullptr;
  Response* response = nullptr;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
  ~ResourceRequestedArgs();
};

struct MessageArgs : ComObject {
  std::wstring source;
  std::wstring text;
};

struct NavigationArgs : ComObject {
  std::wstring uri;
  BOOL user_initiated = FALSE;
  BOOL cancel = FALSE;
};

struct NewWindowArgs : ComObject {
  std::wstring uri;
  BOOL handled = FALSE;
  bool window_given = false;
};

struct ProcessFailedArgs : ComObject {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
};

Response* make_response(IStream* body, int status, LPCWSTR reason, LPCWSTR headers);
// `response` is taken over (one reference) when not null.
ResourceRequestedArgs* make_resource_requested(std::wstring uri, std::wstring method,
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
MessageArgs* make_message(std::wstring source, std::wstring text);
NavigationArgs* make_navigation(std::wstring uri, bool user_initiated);
NewWindowArgs* make_new_window(std::wstring uri);
ProcessFailedArgs* make_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

// The body of a response, read from its stream.
std::string read_body(Response& response);
// The value of header `name` in a CRLF-separated header block; empty when absent.
std::string header_value(const std::wstring& headers, std::string_view name);

}  // namespace talvora::stand_in
