// Masks what looks like a credential in text that leaves the program (the diagnostics report):
// a URL's user and password, a URL's query, `password=…`, `token: …` and the like, an
// `Authorization` scheme's value, and long base64 or hex runs (keys, signatures).
#pragma once

#include <string>
#include <string_view>

namespace talvora {

inline constexpr const char* kRedacted = "***";

std::string redact_secrets(std::string_view text);

}  // namespace talvora
