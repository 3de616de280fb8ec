/*
 * Turns a command name and its JSON arguments into a call on the shared application state and
 * passes the outcome to the reply callback. A name is first checked against the table, then
 * matched by a chain of comparisons in which a reader converts the arguments and keeps the reason
 * when one is bad. A bad argument is answered before its command runs, so it changes nothing.
 * Whatever passes the table and matches no branch is handled as start_b2b, whose work is posted
 * with its own copies of all it needs.
 */
#include "bridge/command_bridge.h"

#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "commands/broadcast_commands.h"
#include "commands/diagnostics_command.h"
#include "commands/dj_software_commands.h"
#include "commands/recording_commands.h"
#include "commands/stats_json.h"
#include "link_proof.h"
#include "utf8.h"

namespace talvora {

namespace {

// A name missing here is refused by dispatch, and one listed here without a branch there would be
// run as start_b2b, so a new command needs both. The size is written out: too many names fail to
// compile, while too few leave empty entries that would match an empty name.
constexpr std::array<std::string_view, 17> kCommandNames = {"check_status",
                                                            "get_devices",
                                                            "get_rekordbox_versions",
                                                            "get_wasapi_mode",
                                                            "set_wasapi_mode",
                                                            "start_b2b",
                                                            "stop",
                                                            "get_stats",
                                                            "start_recording",
                                                            "stop_recording",
                                                            "recording_status",
                                                            "set_partner_level",
                                                            "diagnostics",
                                                            "start_broadcast",
                                                            "stop_broadcast",
                                                            "broadcast_status",
                                                            "forget_broadcast_password"};

// How the JSON reader describes a value it did not expect.
std::string describe(const Json& value) {
  // Scalars are shown with their value, while arrays and objects are only named, which keeps the
  // message short. For example, 1.5 gives "floating point `1.5`".
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // dump() adds the quotes and escapes, so the text abc reads as string "abc".
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// For true where a room is expected, this gives "invalid type: boolean `true`, expected u32".
std::string invalid_type(const Json& value, const char* expected) {
  return "invalid type: " + describe(value) + ", expected " + expected;
}

// Looks an argument up; on failure `reason` holds why.
class ArgumentReader {
 public:
  // Keeps references to both arguments, so neither may be a temporary that dies before the reader
  // does.
  ArgumentReader(const std::string& command, const Json& args) : command_(command), args_(args) {}

  // An empty result means failure() is set. An empty string in the JSON is a valid value and comes
  // back as such.
  std::optional<std::string> text(const char* key) {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    // The comma operator records the reason first and then yields the empty result; the other
    // readers use the same form.
    if (!value->is_string()) return fail(key, invalid_type(*value, "a string")), std::nullopt;
    return value->get<std::string>();
  }

  // Only true and false pass; 0, 1 or "true" are refused, not converted.
  std::optional<bool> flag(const char* key) {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) return fail(key, invalid_type(*value, "a boolean")), std::nullopt;
    return value->get<bool>();
  }

  // Only a JSON integer literal from 0 to 4294967295; a fraction or exponent is the wrong type.
  std::optional<std::uint32_t> room(const char* key) {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    // The JSON parser stores integers without a minus sign as unsigned. A value built in C++ from
    // a signed int is of the signed kind and is refused below even when positive.
    if (value->is_number_unsigned()) {
      const auto number = value->get<std::uint64_t>();
      // Checked at 64 bits before narrowing: 4294967296 is refused here, where a bare cast would
      // turn it into room 0.
      if (number <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(number);
      }
      return fail(key, "invalid value: integer `" + value->dump() + "`, expected u32"),
             std::nullopt;
    }
    // Parsed text gets here with a negative number: -1 has the right type but a value out of
    // range, hence "invalid value" and not "invalid type".
    if (value->is_number_integer()) {
      return fail(key, "invalid value: integer `" + value->dump() + "`, expected u32"),
             std::nullopt;
    }
    return fail(key, invalid_type(*value, "u32")), std::nullopt;
  }

  // A JSON number from 0 to 1.
  std::optional<float> level(const char* key) {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_number()) return fail(key, invalid_type(*value, "f32")), std::nullopt;
    const double number = value->get<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The integers 0 and 1 pass as well as fractions.
    if (!(number >= 0.0 && number <= 1.0)) {
      return fail(key, "invalid value: " + describe(*value) + ", expected a level from 0 to 1"),
             std::nullopt;
    }
    return static_cast<float>(number);
  }

  // Keys a newer panel sends and an older one does not.
  bool has(const char* key) const { return args_.is_object() && args_.contains(key); }

  // The room key of the room service's grant: 64 hex digits.
  std::optional<protocol::RoomKey> room_key(const char* key) {
    // A missing key or a value that is not a string has its reason set by text(). The reason for
    // bad hex digits does not repeat the value, so the key text stays out of the reply.
    auto value = text(key);
    if (!value) return std::nullopt;
    auto parsed = protocol::parse_room_key_hex(*value);
    if (!parsed) return fail(key, "invalid value: expected 64 hex digits"), std::nullopt;
    return parsed;
  }

  // Set whenever a reader method has returned empty, which is what lets callers dereference it
  // without a check. A later success does not clear it, so test the returned value and not this.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Arguments that are not an object are reported as a missing key. A key present with null is
  // found, and then fails as a wrong type. The pointer refers into the caller's JSON.
  const Json* find(const char* key) {
    if (args_.is_object()) {
      auto found = args_.find(key);
      if (found != args_.end()) return &*found;
    }
    fail(key, "command " + command_ + " missing required key " + key);
    return nullptr;
  }

  void fail(const char* key, const std::string& reason) {
    // A missing room reads "invalid args `room` for command `start_b2b`: command start_b2b missing
    // required key room".
    failure_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
  }

  const std::string& command_;
  const Json& args_;
  std::optional<std::string> failure_;
};

// The error key is present in every answer, as null when there is none, so the page can read it
// without testing for it.
Json recording_json(const recording::RecordingStatus& status) {
  Json result = Json::object();
  result["recording"] = status.recording;
  result["path"] = utf8::path_text(status.path);
  result["seconds"] = status.seconds;
  result["dropped_blocks"] = status.dropped_blocks;
  result["error"] = status.error ? Json(status.error->message) : Json(nullptr);
  return result;
}

// Success has no data to report, so it becomes a JSON null.
Result<Json> from_status(const Status& status) {
  if (!status) return status.error();
  return Json(nullptr);
}

// url, mount and user, all three required (user may be empty: "source").
Result<BroadcastServerIdentity> read_server_identity(ArgumentReader& reader) {
  BroadcastServerIdentity server;
  for (auto [key, field] : {std::pair{"url", &server.url}, std::pair{"mount", &server.mount},
                            std::pair{"user", &server.user}}) {
    // The first bad key in the order url, mount, user ends the loop, and its reason becomes the
    // error.
    auto value = reader.text(key);
    if (!value) return Error{*reader.failure()};
    *field = std::move(*value);
  }
  return server;
}

}  // namespace

// The state is held by shared_ptr so that a posted start can keep it alive after the bridge is
// gone.
CommandBridge::CommandBridge(std::shared_ptr<AppState> state, SessionEnvironment environment)
    : state_(std::move(state)), environment_(std::move(environment)) {}

bool CommandBridge::is_command(const std::string& name) {
  for (auto known : kCommandNames) {
    if (known == name) return true;
  }
  return false;
}

// start_b2b is left out because its session setup is posted to the runtime and does not hold up
// the caller. A new command that touches files, devices or the network on the calling thread
// belongs in this list.
bool CommandBridge::may_block(const std::string& name) {
  return name == "check_status" || name == "get_devices" || name == "get_rekordbox_versions" ||
         name == "get_wasapi_mode" || name == "set_wasapi_mode" || name == "start_recording" ||
         name == "stop_recording" || name == "diagnostics" || name == "start_broadcast" ||
         name == "stop_broadcast" || name == "broadcast_status" ||
         name == "forget_broadcast_password";
}

// The order in which a branch reads its arguments decides which failure is reported when several
// are bad, so reordering the reads changes the replies.
void CommandBridge::dispatch(const std::string& name, const Json& args, Reply reply) {
  if (!is_command(name)) {
    reply(Error{"Command " + name + " not found"});
    return;
  }
  ArgumentReader reader(name, args);
  const auto& platform = environment_.platform;

  if (name == "check_status") return reply(check_status(platform));
  if (name == "get_devices") return reply(get_devices(platform));
  if (name == "get_rekordbox_versions") return reply(get_rekordbox_versions(platform));
  if (name == "get_wasapi_mode") {
    auto version = reader.text("version");
    if (!version) return reply(Error{*reader.failure()});
    return reply(get_wasapi_mode(*version, platform));
  }
  if (name == "set_wasapi_mode") {
    // Read before the version: with both missing, the reply names "shared".
    auto shared = reader.flag("shared");
    if (!shared) return reply(Error{*reader.failure()});
    auto version = reader.text("version");
    if (!version) return reply(Error{*reader.failure()});
    return reply(set_wasapi_mode(*shared, *version, platform));
  }
  if (name == "stop") {
    stop(*state_);
    return reply(Json(nullptr));
  }
  if (name == "get_stats") return reply(stats_json(get_stats(*state_)));
  if (name == "diagnostics") return reply(diagnostics(*state_, platform));
  if (name == "start_recording") {
    auto room_code = reader.text("room_code");
    if (!room_code) return reply(Error{*reader.failure()});
    auto started = start_recording(*state_, *room_code, environment_.recordings_folder);
    if (!started) return reply(started.error());
    return reply(recording_json(*started));
  }
  if (name == "stop_recording") return reply(recording_json(stop_recording(*state_)));
  if (name == "recording_status") return reply(recording_json(recording_status(*state_)));
  if (name == "start_broadcast") {
    BroadcastRequest request;
    // Each key is paired with a pointer to the field it fills. The format is only checked to be a
    // string here; start_broadcast decides whether its value is known.
    for (auto [key, field] :
         {std::pair{"url", &request.url}, std::pair{"mount", &request.mount},
          std::pair{"user", &request.user}, std::pair{"format", &request.format}}) {
      auto value = reader.text(key);
      if (!value) return reply(Error{*reader.failure()});
      *field = std::move(*value);
    }
    // The room reader serves as the general u32 reader, so a bitrate of -1 or 128.5 is refused
    // with the same wording as a room.
    auto bitrate = reader.room("bitrate");
    if (!bitrate) return reply(Error{*reader.failure()});
    request.bitrate_kbps = *bitrate;
    auto stream_name = reader.text("name");
    if (!stream_name) return reply(Error{*reader.failure()});
    request.name = std::move(*stream_name);
    // Optional: what a newer panel adds.
    // Without a password, the one saved for the server is used.
    for (auto [key, field] :
         {std::pair{"password", &request.password}, std::pair{"description", &request.description},
          std::pair{"room_code", &request.room_code}}) {
      // An absent key leaves the field as the request was constructed. A key that is present must
      // be a string: null is an error, not a way to leave it out.
      if (!reader.has(key)) continue;
      auto value = reader.text(key);
      if (!value) return reply(Error{*reader.failure()});
      *field = std::move(*value);
    }
    if (reader.has("remember_password")) {
      auto remember = reader.flag("remember_password");
      if (!remember) return reply(Error{*reader.failure()});
      request.remember_password = *remember;
    }
    return reply(start_broadcast(*state_, std::move(request)));
  }
  if (name == "stop_broadcast") return reply(stop_broadcast(*state_));
  if (name == "broadcast_status") {
    // The server's identity is optional: given, the answer says whether a password is saved.
    if (!reader.has("url")) return reply(broadcast_status(*state_));
    // Once url is given, mount and user become required too, since the saved password is looked up
    // by all three.
    auto server = read_server_identity(reader);
    if (!server) return reply(server.error());
    return reply(broadcast_status(*state_, *server));
  }
  if (name == "forget_broadcast_password") {
    auto server = read_server_identity(reader);
    if (!server) return reply(server.error());
    auto forgotten = forget_broadcast_password(*state_, *server);
    if (!forgotten) return reply(forgotten.error());
    return reply(Json(nullptr));
  }
  if (name == "set_partner_level") {
    // Both arguments are read before the state is touched, so a bad "muted" leaves the level
    // unchanged.
    auto level = reader.level("level");
    if (!level) return reply(Error{*reader.failure()});
    auto muted = reader.flag("muted");
    if (!muted) return reply(Error{*reader.failure()});
    set_partner_level(*state_, *level, *muted);
    return reply(Json(nullptr));
  }

  // start_b2b: arguments are checked here, the session is set up on the async runtime.
  auto relay = reader.text("relay");
  if (!relay) return reply(Error{*reader.failure()});
  auto room = reader.room("room");
  if (!room) return reply(Error{*reader.failure()});
  auto device = reader.text("device");
  if (!device) return reply(Error{*reader.failure()});
  DirectPathOptions direct;
  // An absent key leaves the option empty, but a malformed one refuses the start instead of going
  // on without it.
  if (reader.has("room_key")) {
    direct.room_key = reader.room_key("room_key");
    if (!direct.room_key) return reply(Error{*reader.failure()});
  }
  if (reader.has("force_relay")) {
    auto force_relay = reader.flag("force_relay");
    if (!force_relay) return reply(Error{*reader.failure()});
    direct.force_relay = *force_relay;
  }
  // Tested after the arguments, so a bad argument is reported as such even when there is no
  // runtime.
  if (!environment_.runtime) return reply(Error{"async runtime unavailable"});
  // A stop that arrives before the runtime gets to this start wins over it.
  const std::uint64_t stops_seen = state_->stop_requests.load(std::memory_order_acquire);
  // The handler may run after dispatch has returned, so it owns the strings, the reply, the
  // environment and a share of the state. The reader stays behind because it only refers to the
  // caller's arguments.
  asio::post(
      *environment_.runtime,
      [state = state_, environment = environment_, relay = std::move(*relay), room = *room,
       device = std::move(*device), reply = std::move(reply), stops_seen, direct] {
        // Passes on the stop count read before posting, so that start_b2b can compare it with the
        // count at the time it runs.
        reply(from_status(start_b2b(relay, room, device, *state, environment, stops_seen, direct)));
      });
}

// Writes one line without indentation. dump() throws when a string is not valid UTF-8, so text
// must be valid before it goes into a reply.
std::string to_json_text(const Json& value) {
  return value.dump();
}

}  // namespace talvora
