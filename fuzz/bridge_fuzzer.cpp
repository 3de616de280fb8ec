// Calls from outside through the two entries that take them: the console's lines
// (Console::handle_line) and the window's posted messages (PageCallRouter::on_message), both over
// the in-memory platform. Every call is answered exactly once, with a reply the other side can
// read: one JSON object per console line, a settle script whose text parses for the page.
//
// The process moves into a network namespace of its own first (its loopback is down), so a
// start_b2b it is fed can reach no one; no audio device exists in the in-memory platform. HOME
// is a folder of its own, so nothing lands in the user's music folder.
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli_session.h"
#include "lib/app_services.h"
#include "lib/session_environment.h"
#include "platform/memory/memory_platform.h"
#include "runtime/async_runtime.h"
#include "shell/bridge_transport.h"
#include "shell/page_call_router.h"

namespace {

using talvora::Json;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "bridge_fuzzer: %s\n", what);
  std::abort();
}

// The UI thread of a window: jobs posted from any thread, run here by the fuzzer's thread.
class UiQueue {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
  }

  // Runs jobs until `done()` holds; false when that took longer than `limit`.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return !jobs_.empty(); })) return false;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
};

// window.__TALVORA__.__settle(ID, true|false, "<JSON text>"); the page JSON.parses the text.
void check_settle_script(const std::string& script) {
  constexpr std::string_view kPrefix = "window.__TALVORA__.__settle(";
  check(script.rfind(kPrefix, 0) == 0, "settle script prefix");
  check(script.size() > kPrefix.size() + 2 && script.substr(script.size() - 2) == ");",
        "settle script end");
  const std::string arguments =
      "[" + script.substr(kPrefix.size(), script.size() - kPrefix.size() - 2) + "]";
  const Json parsed = Json::parse(arguments, nullptr, false);
  check(!parsed.is_discarded() && parsed.size() == 3, "settle arguments are not JSON");
  check(parsed[0].is_number_unsigned() && parsed[1].is_boolean() && parsed[2].is_string(),
        "settle argument types");
  for (const unsigned char c : script) check(c < 0x80, "settle script is not ASCII");
  const Json text = Json::parse(parsed[2].get<std::string>(), nullptr, false);
  check(!text.is_discarded(), "settled text is not JSON");
}

struct Harness {
  talvora::platform::MemoryPlatform world = talvora::platform::make_memory_platform();
  std::ostringstream console_out;
  std::optional<talvora::cli::Console> console;

  talvora::AsyncRuntime window_runtime;
  std::shared_ptr<talvora::AppServices> window_services;
  UiQueue ui;
  std::mutex settled_mutex;
  std::size_t settled = 0;
  std::optional<talvora::app::PageCallRouter> router;

  Harness() {
    console.emplace(talvora::cli::Options{}, console_out, world.platform());
    auto state = std::make_shared<talvora::AppState>();
    window_services =
        std::make_shared<talvora::AppServices>(std::make_shared<talvora::CommandBridge>(
            state, talvora::make_session_environment(world.platform(), window_runtime.context())));
    router.emplace([services = window_services](
                       const std::string& name, const Json& args,
                       talvora::Reply reply) { services->call(name, args, std::move(reply)); },
                   &talvora::AppServices::may_block,
                   [this](std::function<void()> job) { ui.post(job); },
                   [this](const std::string& script) {
                     check_settle_script(script);
                     std::lock_guard lock(settled_mutex);
                     ++settled;
                   });
  }
};

Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::perror("bridge_fuzzer: no network namespace of its own (start_b2b could reach out)");
    std::exit(1);
  }
  ::unsetenv("APPDATA");  // the settings-file commands find no file to touch
  // A recording, should one ever start, goes to a folder of the fuzzer's own.
  char home[] = "/tmp/talvora-bridge-fuzzer-XXXXXX";
  if (::mkdtemp(home) == nullptr) {
    std::perror("bridge_fuzzer: no folder of its own");
    std::exit(1);
  }
  ::setenv("HOME", home, 1);
  ::unsetenv("XDG_CONFIG_HOME");
  harness = new Harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && lines.size() < 32) {
    const std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  Harness& h = *harness;
  h.console_out.str("");
  std::size_t console_calls = 0;
  std::size_t answerable = 0;
  {
    std::lock_guard lock(h.settled_mutex);
    h.settled = 0;
  }
  for (const std::string& line : lines) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) ++console_calls;
    h.console->handle_line(line);
    std::optional<std::uint64_t> id;
    (void)talvora::app::parse_page_call(line, id);
    if (id) ++answerable;
    h.router->on_message(line);
  }
  h.console->finish();

  const std::string out = h.console_out.str();
  std::size_t replies = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    check(end != std::string::npos, "console reply without a line end");
    const Json reply = Json::parse(out.substr(at, end - at), nullptr, false);
    check(reply.is_object() && reply.size() == 1 && (reply.contains("ok") || reply.contains("err")),
          "console reply is not {\"ok\"} or {\"err\"}");
    ++replies;
    at = end + 1;
  }
  check(replies == console_calls, "console calls and replies differ in number");

  const bool all_settled = h.ui.run_until(
      [&] {
        std::lock_guard lock(h.settled_mutex);
        return h.settled >= answerable;
      },
      std::chrono::seconds(20));
  check(all_settled, "a window call was never settled");
  {
    std::lock_guard lock(h.settled_mutex);
    check(h.settled == answerable, "a window call was settled twice");
  }
  return 0;
}
