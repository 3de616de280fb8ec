/*
 * Both kinds of failure take their text from one lookup of the system's message, and pass the
 * numeric code on beside it.
 */
#include "platform/windows/windows_error.h"

#include <windows.h>

#include <cstdio>

#include "platform/windows/wide_text.h"

namespace talvora::platform::windows {

namespace {

// The system's text for a code, without the trailing line break; empty when it has none.
std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the call store a pointer through this argument, hence the cast;
  // IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are given.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A failed lookup leaves length 0 and the pointer null, which gives empty text.
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return to_utf8_replacing(text);
}

}  // namespace

Error hresult_error(long hresult) {
  // As unsigned, -2004287484 becomes 0x88890004 and can match kDeviceInvalidated.
  const auto code = static_cast<std::uint32_t>(hresult);
  char hex[16];
  std::snprintf(hex, sizeof hex, "(0x%08X)", static_cast<unsigned>(code));
  const std::string message = system_message(code);
  Error error{
      "Windows returned an error: " + (message.empty() ? std::string() : message + " ") + hex,
      hresult};
  error.device_invalidated = code == kDeviceInvalidated;
  return error;
}

Error os_error(unsigned long code) {
  std::string message = system_message(code);
  // Keeps the text from being blank before the code.
  if (message.empty()) message = "error";
  return Error::os(std::move(message), static_cast<long>(code));
}

}  // namespace talvora::platform::windows
