// UTF-16 (the Windows API's text) and UTF-8 (ours) at the edges of the Windows backend.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace talvora::platform::windows {

// Strict: text that is not valid UTF-8 gives none.
std::optional<std::wstring> to_wide(std::string_view text);

// Lenient: every invalid sequence becomes U+FFFD.
std::wstring to_wide_replacing(std::string_view text);

// Strict: an unpaired surrogate fails with "String conversion error: …".
Result<std::string> to_utf8(std::wstring_view text);

// Lenient: every unpaired surrogate becomes U+FFFD.
std::string to_utf8_replacing(std::wstring_view text);

}  // namespace talvora::platform::windows
