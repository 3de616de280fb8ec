/*
 * Checks that each page call the router can answer is settled once, on the UI thread, whatever its
 * handler does. A test feeds messages to a router built by the fixture; replies come back as jobs
 * in FakeUiLoop, and running those jobs appends the resulting scripts to a vector that the test
 * compares. Nothing is delivered until the test runs the loop, so every test must pump it before
 * looking for an answer.
 */
#include "shell/page_call_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostic_log.h"

namespace talvora::app {
namespace {

using namespace std::chrono_literals;

// Stands in for the window's main loop: jobs posted from any thread, run by the test's thread.
class FakeUiLoop {
 public:
  // The returned function keeps a pointer to this loop, so the loop must outlive every thread or
  // router that may still post.
  UiPoster poster() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      changed_.notify_all();
    };
  }
  // Runs queued jobs until `count` scripts were delivered or 5 s passed.
  void run_until(const std::vector<std::string>& scripts, std::size_t count) {
    // The scripts grow only through the jobs run here, so the count is checked again after each
    // round. A round waits at most 50 ms for a job, which keeps the deadline in force when none
    // comes.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (scripts.size() < count && std::chrono::steady_clock::now() < deadline) run_pending(50ms);
  }
  void run_pending(std::chrono::milliseconds wait = 0ms) {
    std::deque<std::function<void()>> ready;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, wait, [this] { return !jobs_.empty(); });
      // The jobs are taken out under the lock but run after it is released, so a job may post
      // another without deadlock. Such a job waits for the next call.
      ready.swap(jobs_);
    }
    for (auto& job : ready) job();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
};

class PageCallRouterTest : public testing::Test {
 protected:
  std::unique_ptr<PageCallRouter> make_router(CallService service) {
    // Only names starting with "slow" count as blocking and go to a worker; the other names used
    // in these tests are handled inside on_message.
    return std::make_unique<PageCallRouter>(
        std::move(service), [](const std::string& name) { return name.starts_with("slow"); },
        ui.poster(), [this](const std::string& script) { scripts.push_back(script); });
  }

  FakeUiLoop ui;
  std::vector<std::string> scripts;  // touched only on the test's (UI) thread
};

TEST_F(PageCallRouterTest, EveryCallIsSettledExactlyOnce) {
  struct Case {
    const char* message;
    std::string script;  // what the page receives, or "" when nothing can be answered
    std::string line{};  // the start of the bridge's line kept for the diagnostics, if one
  };
  auto router = make_router([](const std::string& name, const Json& args, Reply reply) {
    if (name == "echo") return reply(args);
    if (name == "fail") return reply(Error{"no va"});
    // The first answer wins: the page gets 1, and the 2 leaves only a line in the diagnostics.
    if (name == "twice") {
      reply(Json(1));
      return reply(Json(2));
    }
    if (name == "silent") return;  // drops its reply without answering
    if (name == "later") {
      // The thread holds its own copy of the reply, so the call stays open after the handler has
      // returned and is not settled as unanswered.
      std::thread([reply] { reply(Json("late")); }).detach();
      return;
    }
    // The router must catch this, log it and still settle the call, or the page would wait
    // forever.
    if (name == "throws") throw std::runtime_error("boom");
    reply(Error{"Command " + name + " not found"});
  });
  const Case cases[] = {
      {R"({"id":1,"name":"echo","args":{"k":[1,"two"]}})",
       R"(window.__TALVORA__.__settle(1, true, "{\"k\":[1,\"two\"]}");)"},
      {R"({"id":2,"name":"fail","args":{}})",
       R"(window.__TALVORA__.__settle(2, false, "\"no va\"");)"},
      {R"({"id":3,"name":"twice"})", R"(window.__TALVORA__.__settle(3, true, "1");)",
       "bridge: second answer to call twice ignored"},
      {R"({"id":4,"name":"silent"})",
       R"(window.__TALVORA__.__settle(4, false, "\"call silent ended without an answer\"");)"},
      {R"({"id":5,"name":"later"})", R"(window.__TALVORA__.__settle(5, true, "\"late\"");)"},
      {R"({"id":6,"name":"throws"})",
       R"(window.__TALVORA__.__settle(6, false, "\"call throws ended without an answer\"");)",
       "bridge: call throws failed: boom"},
      {R"({"id":7,"name":"nope"})",
       R"(window.__TALVORA__.__settle(7, false, "\"Command nope not found\"");)"},
      {R"({"id":8,"name":false})",
       R"(window.__TALVORA__.__settle(8, false, "\"invalid bridge message: \\\"name\\\" must be a string\"");)"},
      {R"({"name":"echo"})", "", "bridge: unanswerable message dropped: "},
      {"not json", "", "bridge: unanswerable message dropped: "},
  };
  for (const Case& c : cases) {
    scripts.clear();
    // The log keeps its lines from case to case, so a case that should log nothing is checked
    // against this snapshot.
    const auto lines_before = diagnostic_log().lines();
    router->on_message(c.message);
    // Replies are always delivered from the loop, never inside on_message.
    EXPECT_TRUE(scripts.empty()) << c.message;
    // When no answer is expected, the count is never reached and this runs to its 5 s limit.
    ui.run_until(scripts, 1);
    ui.run_pending(50ms);  // a second answer, if one came, would be delivered by now
    if (c.script.empty()) {
      EXPECT_TRUE(scripts.empty()) << c.message;
    } else {
      ASSERT_EQ(scripts.size(), 1u) << c.message;
      EXPECT_EQ(scripts[0], c.script) << c.message;
    }
    // The bridge's own lines go to the record a DJ sends, not only to standard error.
    const auto lines = diagnostic_log().lines();
    if (c.line.empty()) {
      EXPECT_EQ(lines, lines_before) << c.message;
    } else {
      ASSERT_FALSE(lines.empty()) << c.message;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the text after the prefix may vary.
      EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << c.message << ": " << lines.back();
    }
  }
}

TEST_F(PageCallRouterTest, BlockingCallsRunOffTheUiThreadAndDoNotHoldUpOthers) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::thread::id slow_thread;
  const auto ui_thread = std::this_thread::get_id();
  // The handler uses the test's locals by reference, so the slow call must have finished with them
  // before the test returns.
  auto router = make_router([&](const std::string& name, const Json&, Reply reply) {
    if (name == "slow") {
      std::unique_lock lock(mutex);
      slow_thread = std::this_thread::get_id();
      released.wait(lock, [&] { return release; });
      return reply(Json("slow done"));
    }
    // Answers true only if the handler runs on the test's thread, which the script expected below
    // then shows.
    reply(Json(std::this_thread::get_id() == ui_thread));
  });

  router->on_message(R"({"id":1,"name":"slow"})");
  router->on_message(R"({"id":2,"name":"fast"})");
  // The slow call is still blocked here, so the one script that arrives must be the answer to call
  // 2, although call 1 was sent first.
  ui.run_until(scripts, 1);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], R"(window.__TALVORA__.__settle(2, true, "true");)");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ui.run_until(scripts, 2);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], R"(window.__TALVORA__.__settle(1, true, "\"slow done\"");)");
  // The slow handler replies while holding this mutex, so its answer can arrive before it lets go.
  // Locking here waits for that and makes reading slow_thread free of a race.
  std::lock_guard lock(mutex);
  EXPECT_NE(slow_thread, ui_thread);
}

TEST_F(PageCallRouterTest, RepliesAfterTheWindowClosedAreDropped) {
  Reply kept;
  auto router = make_router([&](const std::string&, const Json&, Reply reply) { kept = reply; });
  router->on_message(R"({"id":1,"name":"anything"})");
  // The copy in kept outlives the router, as a late worker's reply would after the window is gone.
  // Calling it must be harmless and produce no script.
  router.reset();
  kept(Json(1));
  ui.run_pending();
  EXPECT_TRUE(scripts.empty());
}

}  // namespace
}  // namespace talvora::app
