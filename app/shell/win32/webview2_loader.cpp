/*
 * Loads the WebView2 loader library from the program's folder, looks up two of its exports by name
 * and asks one of them whether a runtime is installed. create_environment() returns E_UNEXPECTED
 * until load() has found the other. The module stays loaded until the destructor runs, since the
 * stored function pointer leads into it.
 */
#include "shell/win32/webview2_loader.h"

#include <string>

#include "platform/windows/wide_text.h"

namespace talvora::app {

namespace {

std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    // A result as long as the buffer means the path was cut, so the buffer doubles, from 260 to
    // 520 and so on, until there is room to spare.
    if (size < path.size()) {
      path.resize(size);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::string runtime_missing() {
  return std::string("the Microsoft Edge WebView2 Runtime is not installed. Get it from ") +
         kWebView2RuntimeAddress + " (\"Evergreen Bootstrapper\"), then start Talvora again";
}

}  // namespace

WebView2Loader::~WebView2Loader() {
  if (module_) FreeLibrary(module_);
}

Status WebView2Loader::load() {
  // By full path: the loader is never searched for in the current folder or on PATH.
  const std::wstring path = program_folder() + L"WebView2Loader.dll";
  module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module_) {
    return Error::os(
        "cannot load " + platform::windows::to_utf8_replacing(path) + ": reinstall Talvora",
        static_cast<long>(GetLastError()));
  }
  using VersionQuery = decltype(&GetAvailableCoreWebView2BrowserVersionString);
  auto version_query = reinterpret_cast<VersionQuery>(reinterpret_cast<void*>(
      GetProcAddress(module_, "GetAvailableCoreWebView2BrowserVersionString")));
  create_ = reinterpret_cast<decltype(create_)>(
      reinterpret_cast<void*>(GetProcAddress(module_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!version_query || !create_) return Error{"WebView2Loader.dll is damaged: reinstall Talvora"};

  LPWSTR version = nullptr;
  const HRESULT found = version_query(nullptr, &version);
  // The version's text is not needed, just whether there is one; after this the pointer is
  // compared with null and not read.
  if (version) CoTaskMemFree(version);
  if (FAILED(found) || !version) return Error{runtime_missing()};
  return {};
}

HRESULT WebView2Loader::create_environment(
    const wchar_t* user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!create_) return E_UNEXPECTED;
  return create_(nullptr, user_data_folder, nullptr, handler);
}

}  // namespace talvora::app
