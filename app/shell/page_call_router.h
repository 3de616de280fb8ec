// Routes the page's calls to the application's services and settles each call exactly once.
//
// Messages arrive on the window's (UI) thread. Calls that may block run on a worker pool; the
// others run on the UI thread. Replies may come from any thread: they are marshalled back to the
// UI thread and delivered there as a settle script. A reply that is never given (its callback
// dropped) settles the call with an error; a second reply for the same call is ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/bridge_transport.h"
#include "shell/worker_pool.h"

namespace talvora::app {

using Reply = std::function<void(Result<Json>)>;
// Answers `reply` exactly once, on any thread (AppServices::call).
using CallService = std::function<void(const std::string& name, const Json& args, Reply reply)>;
// True for calls that may block (AppServices::may_block).
using BlockingTest = std::function<bool(const std::string& name)>;
// Runs a job on the UI thread; callable from any thread, also after the router is gone.
using UiPoster = std::function<void(std::function<void()> job)>;
// Evaluates a script in the page; UI thread only.
using ScriptRunner = std::function<void(const std::string& script)>;

class PageCallRouter {
 public:
  PageCallRouter(CallService service, BlockingTest may_block, UiPoster post_to_ui,
                 ScriptRunner run_script, unsigned worker_count = 2);
  // UI thread. Replies that arrive afterwards are dropped.
  ~PageCallRouter();
  PageCallRouter(const PageCallRouter&) = delete;
  PageCallRouter& operator=(const PageCallRouter&) = delete;

  // One message posted by the page; UI thread.
  void on_message(std::string_view text);

 private:
  struct Delivery {
    ScriptRunner run_script;
  };

  Reply make_reply(std::uint64_t id, const std::string& name);

  CallService service_;
  BlockingTest may_block_;
  UiPoster post_to_ui_;
  std::shared_ptr<Delivery> delivery_;
  WorkerPool workers_;
};

}  // namespace talvora::app
