// The page side of the bridge and the messages that cross it (the same for every web view).
//
// The page calls window.__TALVORA__.invoke(name, args) and gets a promise. The injected script
// posts the text {"id": N, "name": "...", "args": {...}} to the native side; the native side
// answers by evaluating __settle(N, ok, "<JSON text as a string literal>"), which JSON.parses the
// text in the page: results arrive as data, never as code. See app/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace talvora::app {

using Json = nlohmann::ordered_json;

// The largest id the page can count to exactly (Number.MAX_SAFE_INTEGER).
inline constexpr std::uint64_t kLargestCallId = (std::uint64_t{1} << 53) - 1;

// The script injected at document start. `post_function` posts one string to the native side,
// e.g. "window.webkit.messageHandlers.talvora.postMessage".
std::string bridge_bootstrap_script(std::string_view post_function);

struct PageCall {
  std::uint64_t id = 0;
  std::string name;
  Json args;  // an empty object when the page sent none
};

// Parses one posted message. On failure `answerable_id` holds the call's id when it could be read,
// so that the call can still be settled with the error; without an id nothing can be answered.
Result<PageCall> parse_page_call(std::string_view text,
                                 std::optional<std::uint64_t>& answerable_id);

// The script that settles call `id` with `reply`: the JSON value on success, the error text as a
// rejection otherwise.
std::string settle_script(std::uint64_t id, const Result<Json>& reply);

}  // namespace talvora::app
