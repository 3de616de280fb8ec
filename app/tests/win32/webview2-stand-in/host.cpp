#include "host.h"

#include <memory>
#include <utility>

namespace talvora::stand_in {

namespace {

constexpr UINT kRunJob = WM_APP + 7;
constexpr wchar_t kWindowClass[] = L"TalvoraWebView2StandIn";

std::wstring environment_path(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2];
  const DWORD size = GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)));
  // If the buffer is too small, the call returns the size it needs, so a value too long counts as
  // unset rather than being cut.
  if (size == 0 || size >= std::size(value)) return {};
  return std::wstring(value, size);
}

}  // namespace

Host& host() {
  static Host instance;
  return instance;
}

std::int64_t unix_ms() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  // File times count 100-nanosecond ticks from 1601; the constant is the distance to 1970. For
  // example, 116444736000010000 ticks give 1 ms.
  return static_cast<std::int64_t>((ticks - 116444736000000000ULL) / 10000);
}

void Host::log(const std::string& line) {
  if (!log_) {
    const std::wstring path = environment_path(L"TALVORA_STAND_IN_LOG");
    if (path.empty()) return;
    // Opened on the first line logged and in append mode, so earlier content is kept. The flush
    // after each line makes it visible to a reader while the process still runs.
    log_ = _wfopen(path.c_str(), L"ab");
    if (!log_) return;
  }
  std::fputs(line.c_str(), log_);
  std::fputc('\n', log_);
  std::fflush(log_);
}

std::vector<std::string> Host::script_lines() const {
  std::vector<std::string> lines;
  const std::wstring path = environment_path(L"TALVORA_STAND_IN_SCRIPT");
  if (path.empty()) return lines;
  std::FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return lines;
  std::string line;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] != '#') lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::fclose(file);
  return lines;
}

void Host::attach_ui_thread() {
  // The first call decides the thread: Windows delivers a window's messages on the thread that
  // created it. Later calls change nothing.
  if (window_) return;
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClass;
  RegisterClassW(&window_class);
  window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            window_class.hInstance, nullptr);
  if (!window_) log("cannot create the stand-in's message window");
}

void Host::post(std::function<void()> job, unsigned delay_ms) {
  if (!window_) return;
  if (delay_ms == 0) {
    // The message can carry just a pointer, so the job is boxed on the heap. The window procedure
    // takes ownership; if posting fails, it is deleted here.
    auto* boxed = new std::function<void()>(std::move(job));
    if (!PostMessageW(window_, kRunJob, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
    return;
  }
  // Call with a delay only on the window's thread: SetTimer needs a window owned by the caller,
  // and the map has no lock.
  const UINT_PTR id = next_timer_++;
  timed_[id] = std::move(job);
  SetTimer(window_, id, delay_ms, nullptr);
}

LRESULT CALLBACK Host::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Host& me = host();
  if (message == kRunJob) {
    std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(lparam));
    (*job)();
    return 0;
  }
  if (message == WM_TIMER) {
    // Windows timers repeat until killed, while a delayed job must run once.
    KillTimer(window, wparam);
    auto found = me.timed_.find(wparam);
    if (found == me.timed_.end()) return 0;
    // The job is moved out and erased before it runs, so it can post delayed jobs of its own
    // without disturbing the entry in use.
    auto job = std::move(found->second);
    me.timed_.erase(found);
    job();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace talvora::stand_in
