// The console's line protocol, driven in-process.
#include "cli_session.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/memory/memory_platform.h"

namespace talvora::cli {
namespace {

// Runs the lines through a Console on the in-memory platform and parses each output line as one
// reply. finish() and the end of the inner scope both come before `out` is read, so replies that
// were still pending are in the text.
std::vector<Json> run_lines(const std::vector<std::string>& lines) {
  std::ostringstream out;
  {
    Console console(Options{}, out, platform::make_memory_platform().platform());
    for (const auto& line : lines) console.handle_line(line);
    console.finish();
  }
  std::vector<Json> replies;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) replies.push_back(Json::parse(line));
  return replies;
}

TEST(Console, OneReplyPerCallInOrderForSynchronousCalls) {
  const auto replies = run_lines({
      R"({"cmd": "get_stats"})",
      R"({"cmd": "stop", "args": {}})",
      R"({"cmd": "app_version"})",
      R"({"cmd": "nope"})",
      "",
      "not json",
      R"({"args": {}})",
      R"({"cmd": "get_wasapi_mode", "args": {}})",
  });
  // Eight lines give seven replies because the empty line gets none: replies[4] answers "not json"
  // and replies[5] the call without a cmd.
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0]["ok"]["state"], "disconnected");
  EXPECT_TRUE(replies[1].contains("ok") && replies[1]["ok"].is_null());
  EXPECT_EQ(replies[2]["ok"], "0.5.5");
  EXPECT_EQ(replies[3]["err"], "Command nope not found");
  EXPECT_TRUE(replies[4].contains("err"));
  EXPECT_TRUE(replies[5].contains("err"));
  EXPECT_EQ(replies[6]["err"],
            "invalid args `version` for command `get_wasapi_mode`: command get_wasapi_mode "
            "missing required key version");
}

TEST(Console, DeeplyNestedInputIsRefusedNotCrashedOn) {
  const std::string deep =
      R"({"cmd":"x","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Sits exactly at the limit: the outer object, the args object and 30 arrays make 32 levels. The
  // eight brackets inside the string would make it 40 if they were counted.
  const std::string within = R"({"cmd":"nope","args":{"a":)" + std::string(30, '[') +
                             R"("[[[[{{{{")" + std::string(30, ']') + "}}";
  const auto replies = run_lines({deep, within});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["err"], "invalid call: JSON nested deeper than 32 levels");
  EXPECT_EQ(replies[1]["err"], "Command nope not found") << "brackets in strings do not count";
}

TEST(Console, EndOfInputWaitsForTheStartReply) {
  const auto replies = run_lines({
      R"({"cmd": "start_b2b", "args": {"relay": "127.0.0.1:9", "room": 3, "device": "x"}})",
  });
  // The start is answered asynchronously, so without the wait in finish() the reply could still be
  // pending when the output is read, and the count would be 0.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].contains("ok"));
}

}  // namespace
}  // namespace talvora::cli
