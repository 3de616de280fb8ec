#include "platform/linux/process_list_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace talvora::platform {

namespace {

// Plain reads: a process that ends while it is read fails the read with ESRCH, which a stream
// turns into an exception. Such a process reads as empty, like one already gone.
std::string read_small_file(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return {};
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t count = read(file, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      text.clear();
      break;
    }
    if (count == 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  close(file);
  return text;
}

bool is_number(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

std::string executable_name(std::string_view argv0, std::string_view comm) {
  const auto slash = argv0.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (base.empty()) base = comm;
  return utf8::replace_invalid(base);
}

std::vector<ProcessEntry> ProcessListProc::snapshot() {
  std::vector<ProcessEntry> entries;
  DIR* directory = opendir("/proc");
  if (directory == nullptr) return entries;
  while (const dirent* item = readdir(directory)) {
    if (!is_number(item->d_name)) continue;
    const std::string base = std::string("/proc/") + item->d_name;
    std::string command_line = read_small_file(base + "/cmdline");
    std::string comm = read_small_file(base + "/comm");
    if (command_line.empty() && comm.empty()) continue;  // gone meanwhile
    const std::string_view argv0(command_line.c_str());  // up to the first NUL
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    entries.push_back(ProcessEntry{static_cast<std::uint32_t>(std::stoul(item->d_name)),
                                   executable_name(argv0, comm)});
  }
  closedir(directory);
  std::sort(entries.begin(), entries.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return entries;
}

std::uint32_t ProcessListProc::current_process_id() {
  return static_cast<std::uint32_t>(getpid());
}

bool ProcessListProc::is_running(std::uint32_t pid) {
  // Reads /proc/<pid>/stat into the stack: an ended process that nobody has reaped yet still
  // has an entry, in state Z (or X), and counts as gone.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char stat[512];
  const ssize_t count = read(file, stat, sizeof stat - 1);
  close(file);
  if (count <= 0) return false;
  stat[count] = '\0';
  const char* close_paren = std::strrchr(stat, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return false;
  const char state = close_paren[2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so look after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  unsigned long parent = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &parent) != 2) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

bool is_same_or_descendant(std::uint32_t pid, std::uint32_t ancestor) {
  // The depth limit guards against a loop through reused process ids.
  for (int depth = 0; depth < 128 && pid > 1; ++depth) {
    if (pid == ancestor) return true;
    const auto parent = parent_process_id(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return pid == ancestor;
}

}  // namespace talvora::platform
