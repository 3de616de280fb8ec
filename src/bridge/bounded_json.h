// Calls come from outside (the page, the console's input): the nesting of their JSON is bounded
// before anything parses, copies or destroys it, since those steps recurse once per level.
#pragma once

#include <string_view>

namespace talvora {

inline constexpr int kMaxJsonNesting = 32;
inline constexpr const char* kJsonTooDeep = "JSON nested deeper than 32 levels";

// True when arrays and objects in `text` nest deeper than kMaxJsonNesting. Brackets inside
// strings do not count; malformed text is left to the parser.
bool json_too_deep(std::string_view text);

}  // namespace talvora
