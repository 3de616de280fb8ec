/*
 * Answers the web view's requests for the page's scheme from the embedded table, through
 * load_page_file. The table pointer travels as the handler's user data, so it is read on each
 * request for as long as the context lives.
 */
#include "shell/gtk/gtk_page_scheme.h"

#include <string>

#include "shell/window_shell.h"

namespace talvora::app {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* page = static_cast<const EmbeddedPage*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = load_page_file(*page, path ? path : "/");
  // A missing and a damaged file are both reported as not found, with the message telling them
  // apart.
  if (!file) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, file.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = file->bytes.size();
  // g_bytes_new copies the data, so the response does not depend on `file`, which is destroyed
  // when this function returns.
  GBytes* bytes = g_bytes_new(file->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now; these calls give up the ones created here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const EmbeddedPage* page) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve,
                                         const_cast<EmbeddedPage*>(page), nullptr);
  // A secure, CORS-enabled origin: module scripts load and the page may call HTTPS services.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Must be done before the page is loaded, as run does by registering the scheme before it
  // creates the view.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace talvora::app
