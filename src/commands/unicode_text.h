// Strict UTF-8 validation for texts that come from the environment and from files.
#pragma once

#include <string_view>

namespace talvora {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace talvora
