// The bridge's dispatch: names, argument conversion order and texts, result encoding.
#include "bridge/command_bridge.h"

#include "commands/broadcast_commands.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace talvora {
namespace {

// Runs commands through a real CommandBridge on an io_context that the test itself drives, so each
// call is finished before its reply is checked.
class Bridge : public ::testing::Test {
 protected:
  // Runs one call and returns its single reply (posted work is run to completion here).
  Result<Json> call(const std::string& name, const std::string& args_text) {
    // Stays empty if dispatch never replies, which the return below turns into an error instead of
    // reading a missing value.
    std::optional<Result<Json>> reply;
    // A second reply would overwrite the first unnoticed, so they are counted and exactly one is
    // required.
    int replies = 0;
    bridge_.dispatch(name, Json::parse(args_text), [&](Result<Json> r) {
      ++replies;
      reply.emplace(std::move(r));
    });
    // Returns once no posted work is left, so a reply sent from a posted handler has arrived by
    // the next check.
    runtime_.run();
    // run() leaves the context stopped when it runs out of work; without the restart the next
    // call's run() would return at once and its reply would be missing.
    runtime_.restart();
    EXPECT_EQ(replies, 1) << name;
    return reply ? std::move(*reply) : Result<Json>(Error{"no reply"});
  }

  // For calls that must fail. An unexpected success is recorded as a failure and gives an empty
  // string, so error() is not read from a successful result.
  std::string error_of(const std::string& name, const std::string& args_text) {
    auto reply = call(name, args_text);
    EXPECT_FALSE(reply) << name << " " << args_text;
    return reply ? std::string() : reply.error().message;
  }

  // Ends a session that a test left running, for example when an ASSERT returned before the test's
  // own stop. It also runs after tests that started none.
  void TearDown() override { stop(*state_); }

  asio::io_context runtime_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  // Declared last because it takes state_ and the address of runtime_. The environment has no
  // session workers and an empty platform, so a started session runs no audio.
  CommandBridge bridge_{state_, SessionEnvironment{{}, {}, &runtime_}};
};

// Names match exactly: a capital letter or a trailing space makes another name. The empty name is
// reported too, leaving two spaces in a row in the text.
TEST_F(Bridge, UnknownNamesAreReportedWithTheName) {
  for (const char* name : {"Stop", "stop ", "GET_STATS", "", "app_version"}) {
    EXPECT_EQ(error_of(name, "{}"), std::string("Command ") + name + " not found");
  }
}

#ifdef TALVORA_HAS_BROADCAST
// What a start_broadcast with valid arguments answers here, as no test row has a session running.
constexpr const char* kNoBroadcastSession = "no session is running";
#else
// The rows with bad start_broadcast arguments expect the same text in both builds, so arguments
// are checked before availability.
constexpr const char* kNoBroadcastSession = "broadcasting is not available in this build";
#endif

// Only the first bad argument is reported, in the command's own order and not the order of the
// JSON keys. The first row lacks relay and device and has a fractional room, yet only relay is
// named.
TEST_F(Bridge, ArgumentErrorsInTableOrder) {
  struct Case {
    const char* command;
    // Raw JSON text, so that the spelling of a number, such as 1.0 or 1e2, reaches the parser as
    // written.
    const char* args;
    const char* expected;
  };
  // Room must be an integer literal within u32: 4294967296 is one past the maximum, 1.0 is refused
  // though its value is whole, and 1e2 is reported as 100.0. A null is a wrong type, while an args
  // array counts as a missing key. Level takes integers too, so -1 fails on its range and not on
  // its type. The rows that expect a session error have valid arguments and show that conversion
  // let them through; the last one also shows that room_code may be left out.
  const Case cases[] = {
      {"start_b2b", R"({"room": 1.5})",
       "invalid args `relay` for command `start_b2b`: command start_b2b missing required key "
       "relay"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "device": "x"})",
       "invalid args `room` for command `start_b2b`: command start_b2b missing required key room"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "room": 4294967296, "device": "x"})",
       "invalid args `room` for command `start_b2b`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "room": -1, "device": "x"})",
       "invalid args `room` for command `start_b2b`: invalid value: integer `-1`, expected u32"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "room": 1.5, "device": "x"})",
       "invalid args `room` for command `start_b2b`: invalid type: floating point `1.5`, expected "
       "u32"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "room": 1.0, "device": "x"})",
       "invalid args `room` for command `start_b2b`: invalid type: floating point `1.0`, expected "
       "u32"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "room": 1e2, "device": "x"})",
       "invalid args `room` for command `start_b2b`: invalid type: floating point `100.0`, "
       "expected u32"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "room": "12", "device": "x"})",
       "invalid args `room` for command `start_b2b`: invalid type: string \"12\", expected u32"},
      {"start_b2b", R"({"relay": 5, "room": 1, "device": "x"})",
       "invalid args `relay` for command `start_b2b`: invalid type: integer `5`, expected a "
       "string"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "room": 1})",
       "invalid args `device` for command `start_b2b`: command start_b2b missing required key "
       "device"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "room": 1, "device": "x", "room_key": "ab"})",
       "invalid args `room_key` for command `start_b2b`: invalid value: expected 64 hex digits"},
      {"start_b2b", R"({"relay": "127.0.0.1:1", "room": 1, "device": "x", "force_relay": 1})",
       "invalid args `force_relay` for command `start_b2b`: invalid type: integer `1`, expected a "
       "boolean"},
      {"set_wasapi_mode", R"({"shared": "true"})",
       "invalid args `shared` for command `set_wasapi_mode`: invalid type: string \"true\", "
       "expected a boolean"},
      {"set_wasapi_mode", R"({"shared": true})",
       "invalid args `version` for command `set_wasapi_mode`: command set_wasapi_mode missing "
       "required key version"},
      {"get_wasapi_mode", R"({"version": null})",
       "invalid args `version` for command `get_wasapi_mode`: invalid type: null, expected a "
       "string"},
      {"get_wasapi_mode", R"([])",
       "invalid args `version` for command `get_wasapi_mode`: command get_wasapi_mode missing "
       "required key version"},
      {"set_partner_level", R"({"muted": false})",
       "invalid args `level` for command `set_partner_level`: command set_partner_level missing "
       "required key level"},
      {"set_partner_level", R"({"level": "0.5", "muted": false})",
       "invalid args `level` for command `set_partner_level`: invalid type: string \"0.5\", "
       "expected f32"},
      {"set_partner_level", R"({"level": 1.5, "muted": false})",
       "invalid args `level` for command `set_partner_level`: invalid value: floating point "
       "`1.5`, expected a level from 0 to 1"},
      {"set_partner_level", R"({"level": -1, "muted": false})",
       "invalid args `level` for command `set_partner_level`: invalid value: integer `-1`, "
       "expected a level from 0 to 1"},
      {"set_partner_level", R"({"level": 0.5, "muted": 0})",
       "invalid args `muted` for command `set_partner_level`: invalid type: integer `0`, expected "
       "a boolean"},
      {"start_recording", R"({"room": "ABCD1234"})",
       "invalid args `room_code` for command `start_recording`: command start_recording missing "
       "required key room_code"},
      {"start_recording", R"({"room_code": "ABCD1234"})", "no session is running"},
      {"start_broadcast", R"({"url": "http://127.0.0.1:8000", "mount": "/live"})",
       "invalid args `user` for command `start_broadcast`: command start_broadcast missing "
       "required key user"},
      {"start_broadcast",
       R"({"url": "http://127.0.0.1:8000", "mount": "/live", "user": "source", "password": "p",)"
       R"( "format": "opus", "bitrate": "96", "name": "Set"})",
       "invalid args `bitrate` for command `start_broadcast`: invalid type: string \"96\", "
       "expected u32"},
      {"start_broadcast",
       R"({"url": "http://127.0.0.1:8000", "mount": "/live", "user": "source", "password": "p",)"
       R"( "format": "opus", "bitrate": 96, "name": "Set", "room_code": 7})",
       "invalid args `room_code` for command `start_broadcast`: invalid type: integer `7`, "
       "expected a string"},
      {"start_broadcast",
       R"({"url": "http://127.0.0.1:8000", "mount": "/live", "user": "source", "password": "p",)"
       R"( "format": "opus", "bitrate": 96, "name": "Set"})",
       kNoBroadcastSession},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed args tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.expected) << c.args;
  // All rows share one state, so a single check after the loop covers every start_b2b row.
  EXPECT_EQ(state_->session.get(), nullptr) << "no argument error may start a session";
}

// Both ends of the u32 range are valid rooms, 0 included, and an unknown key such as extra is
// ignored.
TEST_F(Bridge, RoomLimitsAreAcceptedAndTheSessionRuns) {
  // Kept as text and spliced into the JSON, so the parser sees these exact digits.
  for (const char* room : {"0", "4294967295"}) {
    auto reply = call("start_b2b", std::string(R"({"relay": "127.0.0.1:9", "room": )") + room +
                                       R"(, "device": "x", "extra": true})");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(reply->is_null());
    // The stop is needed before the next round, since only one session may run at a time. Like the
    // start, it answers null on success.
    EXPECT_EQ(call("stop", "{}")->dump(), "null");
  }
}

// Nothing recorded yet: the status is empty and a stop is harmless. The level reaches the player,
// a mute silences it whatever the level.
TEST_F(Bridge, RecordingStatusAndPartnerLevel) {
  // Compared as text, which fixes the key order as well as the values: no error is null, while no
  // path is an empty string.
  const std::string idle =
      R"({"recording":false,"path":"","seconds":0.0,"dropped_blocks":0,"error":null})";
  EXPECT_EQ(to_json_text(*call("recording_status", "{}")), idle);
  // Stopping with no recording under way answers with the same idle status, not with an error.
  EXPECT_EQ(to_json_text(*call("stop_recording", "{}")), idle);
#ifdef TALVORA_HAS_BROADCAST
  // next_attempt_ms is null while no reconnection is pending; format and url are empty before the
  // first broadcast.
  const std::string off_air =
      R"({"live":false,"connected":false,"seconds":0.0,"bytes_sent":0,"dropped_blocks":0,)"
      R"("reconnects":0,"error":null,"next_attempt_ms":null,"format":"","url":""})";
  EXPECT_EQ(to_json_text(*call("broadcast_status", "{}")), off_air);
  EXPECT_EQ(to_json_text(*call("stop_broadcast", "{}")), off_air);
#else
  // Without broadcasting in the build even a status query is an error, so callers can't mistake it
  // for being off air.
  EXPECT_EQ(error_of("broadcast_status", "{}"), kErrorBroadcastUnavailable);
#endif

  EXPECT_TRUE(call("set_partner_level", R"({"level": 0.25, "muted": false})")->is_null());
  // 0.25 has an exact binary form, so the float can be compared without a tolerance.
  EXPECT_EQ(state_->partner_level->target(), 0.25f);
  // The integer 1 is accepted as a level and is the top of the range, so the zero target below can
  // only come from the mute.
  ASSERT_TRUE(call("set_partner_level", R"({"level": 1, "muted": true})"));
  EXPECT_EQ(state_->partner_level->target(), 0.0f);
}

// Checks the encoded text of get_stats on a stopped session, whose figures can still be read and
// set.
TEST_F(Bridge, StatsKeepKeyOrderAndShortestFloats) {
  ASSERT_TRUE(call("start_b2b", R"({"relay": "127.0.0.1:9", "room": 1, "device": "x"})"));
  ASSERT_TRUE(call("stop", "{}"));
  // The pointer returned by get() is gone after this statement; the reference stays valid because
  // state_ still holds the session.
  SessionFigures& figures = state_->session.get()->core().figures;
  // Must print as 0.1; widened to double first, it would print as 0.10000000149011612.
  figures.tx_db.store(0.1f);
  // JSON has no infinity, so this must come out as null.
  figures.rx_db.store(std::numeric_limits<float>::infinity());
  // Also feeds rtt_ms on the relay path, which is twice this figure: 2 × 12.5 = 25.0.
  figures.latency_ms.set(12.5);
  auto reply = call("get_stats", R"({"ignored": 1})");
  ASSERT_TRUE(reply);
  // A comparison of parsed values could miss a changed key order or number format, so the text
  // itself is compared.
  EXPECT_EQ(to_json_text(*reply),
            R"({"tx_frames":0,"tx_db":0.1,"rx_frames":0,"rx_db":null,"latency_ms":12.5,"fec":0,)"
            R"("plc":0,"state":"disconnected","path":"relay","rtt_ms":25.0,"strangers":0})");
}

}  // namespace
}  // namespace talvora
