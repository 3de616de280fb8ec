#include "platform/windows/wide_text.h"

#include <windows.h>

#include "utf8.h"

namespace talvora::platform::windows {

namespace {

// One UTF-16 code unit sequence: a whole code point, or an unpaired surrogate (nothing).
std::optional<char32_t> next_code_point(std::wstring_view text, std::size_t& at) {
  const char32_t unit = text[at++];
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 && text[at] <= 0xDFFF) {
    return 0x10000 + ((unit - 0xD800) << 10) + (char32_t{text[at++]} - 0xDC00);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring{};
  const int size = static_cast<int>(text.size());
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

std::wstring to_wide_replacing(std::string_view text) {
  if (text.empty()) return std::wstring{};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

// Converted by hand rather than by WideCharToMultiByte: the strict and the lenient form must agree
// on what an unpaired surrogate is on every Windows version (and under Wine).
Result<std::string> to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t position = at;
    const auto code = next_code_point(text, at);
    if (!code) {
      return Error{"String conversion error: unpaired surrogate at UTF-16 unit " +
                   std::to_string(position)};
    }
    utf8::append(out, *code);
  }
  return out;
}

std::string to_utf8_replacing(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto code = next_code_point(text, at);
    if (code) {
      utf8::append(out, *code);
    } else {
      utf8::append(out, utf8::kReplacement);
    }
  }
  return out;
}

}  // namespace talvora::platform::windows
