/*
 * Feeds argument lists to parse_options() and checks either the resulting Options or the error
 * message. Refusals are matched by a fragment, so the wording around it is free to change. The
 * last test reads the README's table and holds it against usage(), so a documented default that
 * drifts from the help text fails here.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace talvora::rooms {
namespace {

// The list begins with the first option; no program name goes before it.
Result<Options> parse(std::vector<std::string_view> arguments) {
  return parse_options(arguments);
}

TEST(Options, DefaultsServeLoopbackWithTheLoopbackRelay) {
  auto options = parse({});
  ASSERT_TRUE(options.ok()) << options.error().message;
  EXPECT_EQ(options->listen.to_string(), "127.0.0.1:8787");
  ASSERT_EQ(options->relays.size(), 1u);
  EXPECT_EQ(options->relays[0].public_address, "127.0.0.1:40000");
  EXPECT_EQ(options->allowed_origins, std::vector<std::string>{"*"});
}

TEST(Options, RepeatedRelaysOriginsAndPublicAddresses) {
  // The second relay is reached at one address and advertised at another: the part before =
  // becomes control, the part after it public_address.
  auto options = parse({"--relay", "127.0.0.1:40000", "--relay", "[::1]:40001=203.0.113.9:40001",
                        "--allow-origin", "app://localhost", "--allow-origin",
                        "http://127.0.0.1:5173", "--create-limit", "0", "--threads", "8"});
  ASSERT_TRUE(options.ok()) << options.error().message;
  ASSERT_EQ(options->relays.size(), 2u);
  EXPECT_EQ(options->relays[1].control.to_string(), "[::1]:40001");
  EXPECT_EQ(options->relays[1].public_address, "203.0.113.9:40001");
  // Two given origins leave exactly two, so they replace the default * instead of joining it.
  EXPECT_EQ(options->allowed_origins.size(), 2u);
  EXPECT_EQ(options->create_per_minute, 0);
  EXPECT_EQ(options->threads, 8u);
}

// Only a Redis beyond this machine needs a password (see RefusalsNameTheProblem).
TEST(Options, RedisOnLoopbackNeedsNoPasswordFile) {
  for (const std::string_view store :
       {"redis://localhost:6379", "redis://127.0.0.2:6379/3", "redis://[::1]:6379"}) {
    auto options = parse({"--store", store});
    EXPECT_TRUE(options.ok()) << store << ": " << options.error().message;
  }
  // The same address without a password file is the last refusal below.
  EXPECT_TRUE(parse({"--store", "redis://10.0.0.5:6379", "--store-password-file", "/etc/pw"}).ok());
}

TEST(Options, RefusalsNameTheProblem) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string expected;
  };
  // Port 0 is refused for a relay, which must be reachable at a known port. 12x shows that a
  // number must take up the whole value, not just its start.
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:8787"}, "refusing to serve plain HTTP"},
      {{"--listen", "0.0.0.0:8787", "--cert", "c.pem"}, "--cert and --key go together"},
      {{"--relay", "198.51.100.1:40000"}, "--control-key-file"},
      {{"--relay", "relay.example:40000"}, "--relay: expected"},
      {{"--relay", "127.0.0.1:0"}, "--relay: expected"},
      {{"--listen", "localhost"}, "--listen: expected"},
      {{"--threads", "0"}, "--threads: expected a number"},
      {{"--max-rooms", "12x"}, "--max-rooms: expected a number"},
      {{"--allow-origin", "a, b"}, "not an origin"},
      {{"--relay"}, "--relay: missing value"},
      {{"--frobnicate", "1"}, "unknown option"},
      {{"--store", "redis://10.0.0.5:6379"}, "--store-password-file"},
  };
  for (const Case& test : cases) {
    auto options = parse(test.arguments);
    // An accepted case ends the test here, since there would be no error message to compare.
    ASSERT_FALSE(options.ok()) << test.expected;
    EXPECT_NE(options.error().message.find(test.expected), std::string::npos)
        << options.error().message;
  }
}

TEST(Options, NonLoopbackIsFineWithTlsAndAKey) {
  // Counterpart of two refusals above: certificate and key permit listening beyond loopback, and
  // the control key file permits a relay there.
  auto options = parse({"--listen", "0.0.0.0:443", "--cert", "c.pem", "--key", "k.pem", "--relay",
                        "198.51.100.1:40000", "--control-key-file", "secret"});
  EXPECT_TRUE(options.ok()) << options.error().message;
}

TEST(Options, HelpListsEveryOption) {
  auto options = parse({"--help"});
  ASSERT_TRUE(options.ok());
  EXPECT_TRUE(options->help);
  for (const char* name : {"--listen", "--relay", "--control-key-file", "--cert", "--key",
                           "--allow-origin", "--max-rooms", "--create-limit", "--join-limit",
                           "--request-limit", "--threads", "--keep-alive"}) {
    EXPECT_NE(usage().find(name), std::string::npos) << name;
  }
}

// The README's option table is written by hand: its defaults must be the ones the program has.
TEST(Options, ReadmeTableGivesTheProgramsDefaults) {
  std::ifstream file(TALVORA_ROOMS_README);
  ASSERT_TRUE(file) << TALVORA_ROOMS_README;
  std::stringstream readme;
  readme << file.rdbuf();
  const std::string text = usage();
  // A row counts when its first cell is an option in backticks, with or without an argument name,
  // and its second is a plain value: | `--threads N` | 64 | gives --threads and 64.
  const std::regex row(R"(\| `(--[a-z-]+)[^|]*` \| `?([0-9A-Za-z.:]+)`? \|)");
  int compared = 0;
  const std::string table = readme.str();
  for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it) {
    const std::string option = (*it)[1];
    const std::string value = (*it)[2];
    // Such rows hold no value to look up in the help text, and they don't count as compared.
    if (value == "none" || value == "off") continue;
    // The trailing space keeps an option from matching a longer one that starts with the same
    // name.
    const auto start = text.find("  " + option + " ");
    ASSERT_NE(start, std::string::npos) << option;
    // After the last option this is npos; the length computed from it then reaches past the end,
    // and substr takes all the remaining text.
    const auto next = text.find("\n  --", start + 1);
    const std::string entry = text.substr(start, next - start);
    // Dots are escaped to match literally, and the value must be followed by ) or ; so that 10 in
    // the README is not satisfied by (default 100000).
    const std::regex stated(R"(\(default )" +
                            std::regex_replace(value, std::regex(R"([.])"), R"(\.)") + R"([);])");
    EXPECT_TRUE(std::regex_search(entry, stated))
        << option << ": README says " << value << ", --help says: " << entry;
    ++compared;
  }
  // Without a minimum, a pattern that no longer fits the table would compare nothing and pass.
  EXPECT_GE(compared, 11);
}

}  // namespace
}  // namespace talvora::rooms
