// The native end of the page's channel: picks a command by its exact name, converts the JSON
// arguments in a fixed order, runs the command and answers exactly once.
//
// Synchronous commands run on the calling thread; start_b2b is posted to the async runtime and
// answers from there. The reply callback may therefore run on another thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/session_commands.h"
#include "result.h"
#include "state/app_state.h"

namespace talvora {

using Json = nlohmann::ordered_json;
using Reply = std::function<void(Result<Json>)>;

class CommandBridge {
 public:
  CommandBridge(std::shared_ptr<AppState> state, SessionEnvironment environment);

  // `args` should be a JSON object; keys a command does not declare are ignored.
  void dispatch(const std::string& name, const Json& args, Reply reply);

  // True for the thirteen command names.
  static bool is_command(const std::string& name);

  // Commands that may block (process scan, device enumeration, a recording's file): a window
  // shell runs these off its UI thread.
  static bool may_block(const std::string& name);

 private:
  std::shared_ptr<AppState> state_;
  SessionEnvironment environment_;
};

// JSON text of a reply: floats in shortest round-trip form, non-finite floats as null.
std::string to_json_text(const Json& value);

}  // namespace talvora
