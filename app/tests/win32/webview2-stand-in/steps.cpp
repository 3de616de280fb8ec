// The script's steps. Each runs on the UI thread and schedules the next when it is done; a step
// that waits polls from the message loop, so the shell's own messages keep flowing meanwhile.
#include <sstream>

#include "host.h"
#include "runtime.h"

namespace talvora::stand_in {

namespace {

constexpr unsigned kPollMs = 20;

void run_next_step();

void next(unsigned delay_ms = 0) {
  host().post(run_next_step, delay_ms);
}

// Waits for `ready` up to `timeout_ms`, then logs what came of it and goes on.
void wait_for(std::function<bool()> ready, std::string what, long timeout_ms) {
  if (ready()) {
    host().log("awaited " + what);
    next();
  } else if (timeout_ms <= 0) {
    host().log("timed out awaiting " + what);
    next();
  } else {
    host().post([ready = std::move(ready), what = std::move(what),
                 timeout_ms] { wait_for(ready, what, timeout_ms - kPollMs); },
                kPollMs);
  }
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::FILE* file = _wfopen(wide(path).c_str(), L"wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// The rest of the line after the first word, trimmed of its leading spaces.
std::string rest_of(std::istringstream& words) {
  std::string rest;
  std::getline(words, rest);
  const std::size_t start = rest.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : rest.substr(start);
}

void run_step(const std::string& line) {
  Runtime& run = runtime();
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "fetch") {  // fetch URI OUTPUT_FILE
    std::string uri, output;
    words >> uri;
    output = rest_of(words);
    const ServedResource served = request(wide(uri), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (!served.intercepted || !served.answered) {
      host().log("fetched " + uri + " from the network");
    } else {
      if (!write_file(output, served.body)) host().log("cannot write " + output);
      host().log("fetched " + uri + " " + std::to_string(served.status) + " " +
                 served.content_type);
    }
    next();
  } else if (command == "post") {  // post TEXT: a message from the loaded page
    if (run.document.empty())
      host().log("no page to post from");
    else
      raise_message(run.document, wide(rest_of(words)));
    next();
  } else if (command == "post_from") {  // post_from SOURCE TEXT
    std::string source;
    words >> source;
    raise_message(wide(source), wide(rest_of(words)));
    next();
  } else if (command == "await") {  // await TIMEOUT_MS TEXT: a script the shell ran holds TEXT
    long timeout = 0;
    words >> timeout;
    const std::string text = rest_of(words);
    wait_for(
        [text] {
          for (const auto& script : runtime().scripts_run) {
            if (script.find(text) != std::string::npos) return true;
          }
          return false;
        },
        text, timeout);
  } else if (command == "await_document") {  // await_document TIMEOUT_MS: a new document loaded
    long timeout = 0;
    words >> timeout;
    const int loaded = run.documents_loaded;
    wait_for(
        [loaded] { return runtime().documents_loaded > loaded && !runtime().document.empty(); },
        "a new document", timeout);
  } else if (command == "navigate") {  // navigate URI: the page goes elsewhere
    navigate(wide(rest_of(words)), true);
    next();
  } else if (command == "new_window") {  // new_window URI: the page opens a window
    const std::string uri = rest_of(words);
    host().log("new window " + uri + (raise_new_window(wide(uri)) ? " refused" : " opened"));
    next();
  } else if (command == "move") {  // move X Y: the window is moved there
    int x = 0, y = 0;
    words >> x >> y;
    const int before = run.position_notices;
    SetWindowPos(run.parent, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    host().log("moved " + std::to_string(x) + " " + std::to_string(y) + ", notices " +
               std::to_string(run.position_notices - before));
    next();
  } else if (command == "drag") {  // drag X Y: the user drags the window's frame towards there
    int x = 0, y = 0;
    words >> x >> y;
    const int before = run.position_notices;
    RECT frame{};
    GetWindowRect(run.parent, &frame);
    OffsetRect(&frame, x - frame.left, y - frame.top);
    SendMessageW(run.parent, WM_MOVING, WMSZ_TOPLEFT, reinterpret_cast<LPARAM>(&frame));
    host().log("dragged " + std::to_string(x) + " " + std::to_string(y) + ", notices " +
               std::to_string(run.position_notices - before));
    next();
  } else if (command == "render_exit") {
    run.documents_before_failure = run.documents_loaded;
    // The runtime shows an error page in a new renderer, then tells the shell.
    run.document.clear();
    host().log("render process exited");
    raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    next();
  } else if (command == "unresponsive") {
    run.documents_before_failure = run.documents_loaded;
    host().log("render process unresponsive");
    raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
    next();
  } else if (command == "browser_exit") {
    run.documents_before_failure = run.documents_loaded;
    host().log("browser process exited");
    run.document.clear();
    raise_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    next();
  } else if (command == "sleep") {  // sleep MS
    unsigned ms = 0;
    words >> ms;
    next(ms);
  } else if (command == "close") {  // the user closes the window
    host().log("close " + std::to_string(unix_ms()));
    PostMessageW(run.parent, WM_CLOSE, 0, 0);
  } else {
    host().log("unknown step " + line);
    next();
  }
}

void run_next_step() {
  Runtime& run = runtime();
  if (run.closed) return;
  if (run.next_step >= run.steps.size()) {
    host().log("steps done");
    return;
  }
  run_step(run.steps[run.next_step++]);
}

}  // namespace

void start_steps() {
  runtime().steps = host().script_lines();
  next();
}

}  // namespace talvora::stand_in
