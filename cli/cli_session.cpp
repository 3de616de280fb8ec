/*
 * Turns lines of JSON text into engine calls and writes each reply as one line of JSON. A line
 * that fails a check is answered at once with an error, while an accepted call is counted as
 * pending until its callback has written the reply. That count is what finish() waits on before it
 * ends the session.
 */
#include "cli_session.h"

#include <string_view>

#include "bridge/bounded_json.h"
#include "commands/session_commands.h"
#include "lib/session_environment.h"

namespace talvora::cli {

Status parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      options.show_help = true;
    } else {
      return Error{"talvora-cli: unknown option " + std::string(argument) + " (see --help)"};
    }
  }
  return {};
}

Console::Console(const Options&, std::ostream& out, platform::Platform platform) : out_(out) {
  state_->secrets = secrets::user_secret_store();
  auto environment = make_session_environment(platform, runtime_.context());
  services_ = std::make_shared<AppServices>(std::make_shared<CommandBridge>(state_, environment));
}

Console::~Console() {
  finish();
}

void Console::write_reply(const Result<Json>& reply) {
  Json line = Json::object();
  if (reply) {
    line["ok"] = reply.value();
  } else {
    line["err"] = reply.error().message;
  }
  const std::string text = to_json_text(line);
  // Replies may come from several threads, so the lock keeps each line whole; the text is built
  // before taking it.
  std::lock_guard lock(out_mutex_);
  out_ << text << '\n' << std::flush;
}

void Console::handle_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // Checked on the raw text, before the parser builds anything from it.
  if (json_too_deep(line)) {
    write_reply(Error{std::string("invalid call: ") + kJsonTooDeep});
    return;
  }
  const Json call = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (call.is_discarded() || !call.is_object()) {
    write_reply(Error{"invalid call: expected one JSON object per line"});
    return;
  }
  auto name = call.find("cmd");
  if (name == call.end() || !name->is_string()) {
    write_reply(Error{"invalid call: \"cmd\" must be a string"});
    return;
  }
  auto args_found = call.find("args");
  // A call without "args" gets {}; a value that is present goes on unchecked, even if it is not an
  // object.
  const Json args = args_found == call.end() ? Json::object() : *args_found;
  {
    // Counted before the call, since the reply may arrive before call() returns and would
    // otherwise take the count to -1.
    std::lock_guard lock(pending_mutex_);
    ++pending_;
  }
  services_->call(name->get<std::string>(), args, [this](Result<Json> reply) {
    // Written before the count drops, so once finish() sees 0 every counted reply is already out.
    write_reply(reply);
    {
      std::lock_guard lock(pending_mutex_);
      --pending_;
    }
    pending_done_.notify_all();
  });
}

void Console::finish() {
  {
    std::unique_lock lock(pending_mutex_);
    pending_done_.wait(lock, [this] { return pending_ == 0; });
  }
  end_session(*state_);
}

void Console::interrupt() {
  end_session(*state_);
  std::lock_guard lock(out_mutex_);
  out_.flush();
}

}  // namespace talvora::cli
