/*
 * Turns the texts posted by the page into PageCall values, and replies into script for the page to
 * run. The bootstrap script is the page's half: it numbers each call and keeps its promise under
 * that number until __settle is called with it. The id is the one link between the two directions,
 * so it must pass through unchanged. Nothing on the native side is kept between calls.
 */
#include "shell/bridge_transport.h"

#include "bridge/bounded_json.h"
#include "bridge/command_bridge.h"

namespace talvora::app {

namespace {

// settle removes the entry before it parses, so an unknown or repeated id is ignored and a promise
// settles once. If stringify or post throws, the promise is rejected at once and no entry stays
// behind.
constexpr std::string_view kBootstrapTemplate = R"JS((() => {
  'use strict';
  if (window.__TALVORA__) return;
  const post = (text) => POST_FUNCTION(text);
  const pending = new Map();
  let next_id = 1;
  const settle = (id, ok, text) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      call.reject(String(error));
      return;
    }
    if (ok) call.resolve(value);
    else call.reject(value);
  };
  const invoke = (name, args) =>
    new Promise((resolve, reject) => {
      const id = next_id++;
      let text;
      try {
        text = JSON.stringify({ id, name: String(name), args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        post(text);
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  Object.defineProperty(window, '__TALVORA__', {
    value: Object.freeze({ invoke, __settle: settle }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

// A JSON string is a valid JavaScript string literal; with every non-ASCII character escaped it
// also survives any encoding of the script text (U+2028 and U+2029 included).
std::string string_literal(const std::string& text) {
  return Json(text).dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string json_text(const Json& value) {
  try {
    return to_json_text(value);
  } catch (const Json::exception&) {
    // Text that is not valid UTF-8 (a device name from a broken driver): replace, never throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string bridge_bootstrap_script(std::string_view post_function) {
  std::string script(kBootstrapTemplate);
  constexpr std::string_view kMarker = "POST_FUNCTION";
  // Replaces the first marker only. The template must contain it, since replace throws when find
  // returns npos.
  script.replace(script.find(kMarker), kMarker.size(), post_function);
  return script;
}

Result<PageCall> parse_page_call(std::string_view text,
                                 std::optional<std::uint64_t>& answerable_id) {
  answerable_id.reset();
  // Depth is checked before the parse, so deeply nested text is refused before a tree is built
  // from it.
  if (json_too_deep(text)) return Error{std::string("invalid bridge message: ") + kJsonTooDeep};
  const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) {
    return Error{"bridge message is not a JSON object"};
  }
  const auto id = message.find("id");
  // Ids run from 1 to 2^53 - 1. A missing id, 0, -1, 1.5 or a string ends here with answerable_id
  // still empty.
  if (id == message.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 ||
      id->get<std::uint64_t>() > kLargestCallId) {
    return Error{"bridge message has no valid id"};
  }
  PageCall call;
  call.id = id->get<std::uint64_t>();
  // Set before the name is checked, so that a call with a bad name can still be rejected in the
  // page.
  answerable_id = call.id;
  const auto name = message.find("name");
  if (name == message.end() || !name->is_string()) {
    return Error{"invalid bridge message: \"name\" must be a string"};
  }
  call.name = name->get<std::string>();
  const auto args = message.find("args");
  call.args = (args == message.end() || args->is_null()) ? Json::object() : *args;
  return call;
}

std::string settle_script(std::uint64_t id, const Result<Json>& reply) {
  // The reply is encoded twice: {"a":1} becomes the literal "{\"a\":1}", which JSON.parse in the
  // page turns back into the object.
  const std::string text =
      reply ? json_text(reply.value()) : json_text(Json(reply.error().message));
  return "window.__TALVORA__.__settle(" + std::to_string(id) + ", " + (reply ? "true" : "false") +
         ", " + string_literal(text) + ");";
}

}  // namespace talvora::app
