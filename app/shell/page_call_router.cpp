#include "shell/page_call_router.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "diagnostic_log.h"

namespace talvora::app {

namespace {

// Shared by every copy of one call's reply callback.
class ReplyOnce {
 public:
  // `deliver` runs on the UI thread and finds out itself whether the page is still there.
  ReplyOnce(std::uint64_t id, std::string name, UiPoster post_to_ui,
            std::function<void(const std::string&)> deliver)
      : id_(id),
        name_(std::move(name)),
        post_to_ui_(std::move(post_to_ui)),
        deliver_(std::move(deliver)) {}

  ~ReplyOnce() {
    if (!answered_.load()) answer(Error{"call " + name_ + " ended without an answer"});
  }

  void answer(Result<Json> reply) {
    if (answered_.exchange(true)) {
      print_diagnostic(stderr, "bridge: second answer to call %s ignored\n", name_.c_str());
      return;
    }
    post_to_ui_([script = settle_script(id_, reply), deliver = deliver_] { deliver(script); });
  }

 private:
  std::uint64_t id_;
  std::string name_;
  UiPoster post_to_ui_;
  std::function<void(const std::string&)> deliver_;
  std::atomic<bool> answered_{false};
};

}  // namespace

PageCallRouter::PageCallRouter(CallService service, BlockingTest may_block, UiPoster post_to_ui,
                               ScriptRunner run_script, unsigned worker_count)
    : service_(std::move(service)),
      may_block_(std::move(may_block)),
      post_to_ui_(std::move(post_to_ui)),
      delivery_(std::make_shared<Delivery>(Delivery{std::move(run_script)})),
      workers_(worker_count) {}

PageCallRouter::~PageCallRouter() = default;

Reply PageCallRouter::make_reply(std::uint64_t id, const std::string& name) {
  // The delivery is reached through a weak reference checked on the UI thread, where the router
  // is also destroyed: a reply that arrives after the window closed finds it gone.
  std::weak_ptr<Delivery> delivery = delivery_;
  auto once =
      std::make_shared<ReplyOnce>(id, name, post_to_ui_, [delivery](const std::string& script) {
        if (auto target = delivery.lock()) target->run_script(script);
      });
  return [once](Result<Json> reply) { once->answer(std::move(reply)); };
}

void PageCallRouter::on_message(std::string_view text) {
  std::optional<std::uint64_t> id;
  auto call = parse_page_call(text, id);
  if (!call) {
    if (id) {
      make_reply(*id, "?")(call.error());
    } else {
      print_diagnostic(stderr, "bridge: unanswerable message dropped: %s\n",
                       call.error().message.c_str());
    }
    return;
  }

  const bool off_ui_thread = may_block_(call->name);
  Reply reply = make_reply(call->id, call->name);
  auto run = [service = service_, call = std::move(call.value()),
              reply = std::move(reply)]() mutable {
    try {
      service(call.name, call.args, std::move(reply));
    } catch (const std::exception& error) {
      // A failing service must not take the thread down; the call is settled by its guard.
      print_diagnostic(stderr, "bridge: call %s failed: %s\n", call.name.c_str(), error.what());
    }
  };
  if (off_ui_thread) {
    workers_.submit(std::move(run));  // when refused, the dropped reply settles the call
  } else {
    run();
  }
}

}  // namespace talvora::app
