// The loader's two entry points the shell resolves (webview2_loader.cpp), exported by name
// through webview2_loader.def.
#include "host.h"
#include "runtime.h"

using talvora::stand_in::host;

extern "C" HRESULT STDMETHODCALLTYPE StandInGetAvailableVersion(PCWSTR, LPWSTR* version) {
  return talvora::stand_in::co_task_string(L"0.0.0.0 stand-in", version);
}

extern "C" HRESULT STDMETHODCALLTYPE
StandInCreateEnvironment(PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  // Must come before the post below, because a job posted without a window is dropped and the
  // handler would never be called.
  host().attach_ui_thread();
  host().log("environment requested, user data in " +
             talvora::stand_in::utf8(user_data_folder ? user_data_folder : L"(default)"));
  // The job runs after this function has returned, when the caller may have released its handler.
  // This reference keeps it alive until Invoke is done.
  handler->lpVtbl->AddRef(handler);
  // Completion arrives from the message loop, so the caller must keep pumping messages.
  host().post([handler] {
    ICoreWebView2Environment* environment = talvora::stand_in::make_environment();
    handler->lpVtbl->Invoke(handler, S_OK, environment);
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}
