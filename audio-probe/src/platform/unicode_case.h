// Lower-casing of one Unicode code point by the system's own case tables, independent of the
// process's locale.
#pragma once

namespace talvora::platform {

// The code point's simple lower-case mapping; unchanged when it has none.
char32_t lower_case_code_point(char32_t code);

}  // namespace talvora::platform
