// Remembered broadcast passwords through the bridge, against Debian's Icecast: a password is kept
// only once the server took it, used when the page sends none, forgotten on request, and never
// part of an answer.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "bridge/command_bridge.h"
#include "commands/broadcast_commands.h"
#include "commands/session_commands.h"
#include "test_support/icecast_server.h"

namespace talvora {
namespace {

constexpr const char* kPassword = "remembered-on-air";

class BroadcastPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.log();
    ASSERT_TRUE(call("start_b2b", R"({"relay": "127.0.0.1:9", "room": 7, "device": "x"})"));
  }
  void TearDown() override { stop(*state_); }

  Result<Json> call(const std::string& name, const std::string& args_text) {
    std::optional<Result<Json>> reply;
    bridge_.dispatch(name, Json::parse(args_text), [&](Result<Json> r) { reply.emplace(r); });
    runtime_.run();
    runtime_.restart();
    if (!reply) return Error{"no reply"};
    if (*reply) {
      EXPECT_EQ(reply->value().dump().find(kPassword), std::string::npos) << name;
    }
    return std::move(*reply);
  }

  // The server's identity as JSON members, then `extra`.
  std::string server(const std::string& mount, const std::string& extra = "") const {
    return R"({"url": ")" + server_.url() + R"(", "mount": ")" + mount + R"(", "user": "source")" +
           extra + "}";
  }
  std::string start(const std::string& mount, const std::string& extra) const {
    return server(mount, R"(, "format": "opus", "bitrate": 64, "name": "Set")" + extra);
  }

  std::optional<std::string> saved(const std::string& mount) {
    auto secret =
        state_->secrets->load(secrets::broadcast_secret_key(server_.url(), mount, "source"));
    EXPECT_TRUE(secret);
    return secret ? *secret : std::nullopt;
  }

  test_support::IcecastServer server_{TALVORA_ICECAST_BINARY, kPassword};
  asio::io_context runtime_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  CommandBridge bridge_{state_, SessionEnvironment{{}, {}, &runtime_}};
};

TEST_F(BroadcastPassword, KeptOnceTakenUsedWhenLeftOutAndForgotten) {
  auto none = call("start_broadcast", start("/a.opus", ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kErrorNoSavedPassword);

  // Refused by the server: not remembered.
  auto refused = call("start_broadcast",
                      start("/a.opus", R"(, "password": "wrong", "remember_password": true)"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(saved("/a.opus"), std::nullopt);

  auto taken =
      call("start_broadcast", start("/a.opus", R"(, "password": ")" + std::string(kPassword) +
                                                   R"(", "remember_password": true)"));
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ((*taken)["password_saved"], true);
  EXPECT_EQ(saved("/a.opus"), kPassword);
  EXPECT_EQ(saved("/b.opus"), std::nullopt) << "one password per mount";
  ASSERT_TRUE(call("stop_broadcast", "{}"));

  // Left out or empty: the saved one, which the server takes.
  for (const char* password : {"", R"(, "password": "")"}) {
    auto again = call("start_broadcast", start("/a.opus", password));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE((*again)["connected"].get<bool>()) << server_.log();
    ASSERT_TRUE(call("stop_broadcast", "{}"));
  }

  EXPECT_EQ((*call("broadcast_status", server("/a.opus")))["password_saved"], true);
  EXPECT_EQ((*call("broadcast_status", server("/b.opus")))["password_saved"], false);
  EXPECT_FALSE(call("broadcast_status", "{}")->contains("password_saved"));

  EXPECT_TRUE(call("forget_broadcast_password", server("/a.opus"))->is_null());
  EXPECT_EQ((*call("broadcast_status", server("/a.opus")))["password_saved"], false);
  EXPECT_EQ(call("start_broadcast", start("/a.opus", "")).error().message, kErrorNoSavedPassword);
}

// A typed password without the box ticked is used but not kept, and leaves a saved one alone. An
// empty user is "source", the server's own default.
TEST_F(BroadcastPassword, TypedWithoutRememberingKeepsWhatWasSaved) {
  ASSERT_TRUE(state_->secrets->save(
      secrets::broadcast_secret_key(server_.url(), "/a.opus", "source"), "saved-before"));
  auto typed = call("start_broadcast",
                    start("/a.opus", R"(, "password": ")" + std::string(kPassword) + R"(")"));
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(saved("/a.opus"), "saved-before");
  const std::string empty_user =
      R"({"url": ")" + server_.url() + R"(", "mount": "/a.opus", "user": ""})";
  EXPECT_EQ((*call("broadcast_status", empty_user))["password_saved"], true);
}

}  // namespace
}  // namespace talvora
