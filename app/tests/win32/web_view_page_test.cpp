/*
 * Drives a page object without a real web view or window: a fake view records the scripts it is
 * given, and a fake loop queues posted jobs until the test runs them. Messages go in through the
 * page, calls are answered by the fixture's handler, and the resulting script appears in the view
 * after the loop has run. The tests cover the start address, which navigations are allowed, and
 * replies that arrive after the page is destroyed.
 */
#include "shell/win32/web_view_page.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace talvora::app {
namespace {

// Stands in for WebView2: records the scripts the page is given.
class FakeWebView final : public WebViewPort {
 public:
  void execute_script(const std::string& script) override { scripts.push_back(script); }
  std::vector<std::string> scripts;
};

// Stands in for the window's message loop; the test's thread is the UI thread.
class FakeUiLoop {
 public:
  UiPoster poster() {
    // The poster shares ownership of the queue, so a copy of it kept by a late reply can still
    // post after the loop object is gone.
    return [queue = queue_](std::function<void()> job) {
      std::lock_guard lock(queue->mutex);
      queue->jobs.push_back(std::move(job));
    };
  }
  void run_pending() {
    // The jobs are swapped out under the lock and run after it is released. A job that posts
    // another therefore does not deadlock, and the new job waits for the next call.
    std::deque<std::function<void()>> ready;
    {
      std::lock_guard lock(queue_->mutex);
      ready.swap(queue_->jobs);
    }
    for (auto& job : ready) job();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

class WebViewPageTest : public testing::Test {
 protected:
  WebViewPageTest() {
    settings.start_path = "/index.html";
    // Calls are echoed back at once with their name and arguments, except "later", whose reply is
    // parked in the fixture so that a test can choose when and on which thread to answer.
    settings.calls = [this](const std::string& name, const Json& args, Reply reply) {
      if (name == "later") {
        pending = std::move(reply);
        return;
      }
      reply(Json{{"name", name}, {"args", args}});
    };
    settings.may_block = [](const std::string&) { return false; };
  }

  ShellSettings settings;
  FakeWebView view;
  FakeUiLoop ui;
  Reply pending;
};

TEST_F(WebViewPageTest, InjectsTheBridgeAndStartsOnTheEmbeddedPage) {
  const std::string script = WebViewPage::bootstrap_script();
  EXPECT_NE(script.find("window.chrome.webview.postMessage(text)"), std::string::npos);
  EXPECT_NE(script.find("'__TALVORA__'"), std::string::npos);

  WebViewPage page(settings, view, ui.poster());
  EXPECT_EQ(page.start_uri(), "https://talvora.localhost/index.html");
  EXPECT_EQ(page.resource_filter(), "https://talvora.localhost/*");
  // The query is set after the first page was checked, so a second page is built from the changed
  // settings to see it after the "?".
  settings.start_query = "scenario=all";
  EXPECT_EQ(WebViewPage(settings, view, ui.poster()).start_uri(),
            "https://talvora.localhost/index.html?scenario=all");
}

TEST_F(WebViewPageTest, KeepsNavigationOnThePageOrigin) {
  WebViewPage page(settings, view, ui.poster());
  struct Case {
    const char* uri;
    bool allowed;
  };
  // In the address with "@", the text before it is user information and the real host is
  // example.com, so a plain prefix comparison against the origin without its slash would wrongly
  // accept it.
  const Case cases[] = {
      {"https://talvora.localhost/index.html", true},
      {"https://talvora.localhost/index.html?lang=en#main", true},
      {"about:blank", true},
      {"https://example.com/", false},
      {"https://talvora.localhost.example.com/index.html", false},
      {"https://talvora.localhost@example.com/", false},
      {"http://talvora.localhost/index.html", false},
      {"file:///C:/Windows/win.ini", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(page.allows_navigation(c.uri), c.allowed) << c.uri;
}

TEST_F(WebViewPageTest, PageMessagesAreAnsweredInTheWebViewFromTheUiLoop) {
  auto page = std::make_unique<WebViewPage>(settings, view, ui.poster());
  page->on_web_message(R"({"id":7,"name":"get_stats","args":{"x":1}})");
  EXPECT_TRUE(view.scripts.empty());  // never inside the message handler
  ui.run_pending();
  ASSERT_EQ(view.scripts.size(), 1u);
  // The result is JSON text inside a script string literal, which is why its quotes are escaped.
  // The 7 is the id from the message, tying the answer to its call.
  EXPECT_EQ(
      view.scripts[0],
      R"(window.__TALVORA__.__settle(7, true, "{\"name\":\"get_stats\",\"args\":{\"x\":1}}");)");

  // A reply that comes after the window closed is dropped, not run in a web view that is gone.
  page->on_web_message(R"({"id":8,"name":"later"})");
  page.reset();
  // The reply runs on another thread after the page is gone. Joining first means that anything it
  // posted is already queued when the loop runs, so the unchanged script count is conclusive.
  std::thread([reply = std::move(pending)] { reply(Json(nullptr)); }).join();
  ui.run_pending();
  EXPECT_EQ(view.scripts.size(), 1u);
}

}  // namespace
}  // namespace talvora::app
