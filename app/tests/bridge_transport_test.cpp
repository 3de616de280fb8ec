#include "shell/bridge_transport.h"

#include <gtest/gtest.h>

#include <string>

namespace talvora::app {
namespace {

TEST(ParsePageCallTest, ReadsCallsAndTellsWhichFailuresCanBeAnswered) {
  struct Case {
    std::string text;
    bool parsed;
    std::optional<std::uint64_t> answerable_id;
    const char* name;
    const char* args;  // JSON text of the arguments handed on
  };
  const Case cases[] = {
      {R"({"id":1,"name":"start_b2b","args":{"relay":"1.2.3.4:5","room":7}})", true, 1, "start_b2b",
       R"({"relay":"1.2.3.4:5","room":7})"},
      {R"({"id":9007199254740991,"name":"stop"})", true, 9007199254740991u, "stop", "{}"},
      {R"({"id":2,"name":"stop","args":null})", true, 2, "stop", "{}"},
      // Non-object arguments are passed on; the command reports its missing keys.
      {R"({"id":3,"name":"get_wasapi_mode","args":[1]})", true, 3, "get_wasapi_mode", "[1]"},
      {R"({"id":4,"name":5})", false, 4, "", ""},
      {R"({"id":5})", false, 5, "", ""},
      {R"({"id":0,"name":"stop"})", false, std::nullopt, "", ""},
      {R"({"id":-1,"name":"stop"})", false, std::nullopt, "", ""},
      {R"({"id":1.5,"name":"stop"})", false, std::nullopt, "", ""},
      {R"({"id":"1","name":"stop"})", false, std::nullopt, "", ""},
      {R"({"id":9007199254740992,"name":"stop"})", false, std::nullopt, "", ""},
      {R"({"name":"stop"})", false, std::nullopt, "", ""},
      {R"([1,"stop"])", false, std::nullopt, "", ""},
      {R"({"id":1,"name":"stop")", false, std::nullopt, "", ""},
      {"", false, std::nullopt, "", ""},
      // Refused before it is parsed or copied, whose recursion such a value would exhaust.
      {R"({"id":1,"name":"stop","args":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}",
       false, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::uint64_t> id = 77;
    auto call = parse_page_call(c.text, id);
    EXPECT_EQ(call.ok(), c.parsed) << c.text;
    EXPECT_EQ(id, c.answerable_id) << c.text;
    if (call) {
      EXPECT_EQ(call->name, c.name);
      EXPECT_EQ(call->args.dump(), c.args);
    }
  }
}

// The reply travels as a string literal that the page JSON.parses: whatever the text holds, the
// script stays one ASCII call with one string argument.
TEST(SettleScriptTest, CarriesResultsAsAsciiStringLiterals) {
  EXPECT_EQ(settle_script(12, Json(nullptr)), R"(window.__TALVORA__.__settle(12, true, "null");)");
  EXPECT_EQ(settle_script(3, Json::parse(R"({"a":[1,2.5,"x"]})")),
            R"(window.__TALVORA__.__settle(3, true, "{\"a\":[1,2.5,\"x\"]}");)");
  EXPECT_EQ(settle_script(4, Error{"Command \");alert(1);// not found"}),
            R"(window.__TALVORA__.__settle(4, false, "\"Command \\\");alert(1);// not found\"");)");

  const std::string hostile = "</script>\n\u2028\u2029ñ\xff\xfe";  // ends in invalid UTF-8
  for (const auto& reply : {Result<Json>(Json(hostile)), Result<Json>(Error{hostile})}) {
    const std::string script = settle_script(5, reply);
    for (unsigned char c : script) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << script;
    }
    const std::string prefix =
        reply ? "window.__TALVORA__.__settle(5, true, " : "window.__TALVORA__.__settle(5, false, ";
    ASSERT_EQ(script.substr(0, prefix.size()), prefix);
    const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    // The literal decodes to JSON text that decodes to the original string, bad bytes replaced.
    const Json inner = Json::parse(Json::parse(literal).get<std::string>());
    EXPECT_EQ(inner.get<std::string>(), "</script>\n\u2028\u2029ñ\ufffd\ufffd");
  }
}

TEST(BootstrapScriptTest, UsesTheGivenPostFunctionOnce) {
  const std::string script = bridge_bootstrap_script("window.chrome.webview.postMessage");
  EXPECT_NE(script.find("window.chrome.webview.postMessage(text)"), std::string::npos);
  EXPECT_EQ(script.find("POST_FUNCTION"), std::string::npos);
  EXPECT_NE(script.find("__TALVORA__"), std::string::npos);
}

}  // namespace
}  // namespace talvora::app
