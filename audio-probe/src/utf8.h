// UTF-8 decoding and encoding, one code point at a time. Invalid input is never trusted: each
// byte that does not start a well-formed sequence counts as one invalid unit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point at `at`, advancing past it; none (advancing one byte) when the sequence there is
// not well-formed: overlong forms, surrogates and values above U+10FFFF are not.
std::optional<char32_t> decode(std::string_view text, std::size_t& at);

void append(std::string& out, char32_t code);

bool is_valid(std::string_view text);

// A copy with every invalid byte replaced by U+FFFD.
std::string replace_invalid(std::string_view text);

// A path as UTF-8 text for a message or a reply, whatever the platform's own form; what cannot be
// converted is replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace talvora::utf8
