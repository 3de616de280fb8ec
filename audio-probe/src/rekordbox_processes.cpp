/*
 * Picks processes out of a snapshot by lower-cased name and puts the main executable first. Names
 * are decoded from UTF-8, lowered one code point at a time and encoded again for matching, while
 * the results keep the original spelling. The live process list is read only in the last function,
 * so the selection depends on its arguments alone.
 */
#include "rekordbox_processes.h"

#include <algorithm>

#include "platform/unicode_case.h"
#include "utf8.h"

namespace talvora {

namespace {

char32_t lower_one(char32_t value) {
  // The one letter whose full lower case is two code points.
  if (value == 0x130) return U'i';
  if (value < 0x80) return (value >= 'A' && value <= 'Z') ? value + 32 : value;
  return platform::lower_case_code_point(value);
}

}  // namespace

std::string lower_case_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // The loop has no step of its own: it relies on decode moving `at` forward, past invalid bytes
    // too.
    const char32_t value = utf8::decode(text, at).value_or(utf8::kReplacement);
    utf8::append(out, lower_one(value));
    // lower_one returned only the i for U+0130; the combining dot that completes its lower case
    // follows here.
    if (value == 0x130) utf8::append(out, 0x307);
  }
  return out;
}

std::vector<RekordboxProcess> select_rekordbox_processes(
    const std::vector<platform::ProcessEntry>& snapshot, std::uint32_t own_pid) {
  struct Kept {
    RekordboxProcess process;
    bool main = false;
  };
  std::vector<Kept> kept;
  for (const auto& entry : snapshot) {
    if (entry.pid == own_pid) continue;
    const std::string lower = lower_case_utf8(entry.name);
    if (lower.find("rekordbox") == std::string::npos || lower.find("probe") != std::string::npos) {
      continue;
    }
    kept.push_back(Kept{RekordboxProcess{entry.pid, entry.name}, lower == "rekordbox.exe"});
  }
  // std::string compares as unsigned bytes, which is UTF-8 byte order.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    // Decided before the names, since by bytes "Rekordbox.exe" (R is 0x52) would precede
    // "rekordbox.exe" (r is 0x72).
    if (a.main != b.main) return a.main;
    return a.process.name < b.process.name;
  });
  std::vector<RekordboxProcess> result;
  result.reserve(kept.size());
  for (auto& entry : kept) result.push_back(std::move(entry.process));
  return result;
}

std::vector<RekordboxProcess> find_rekordbox_processes(platform::ProcessList& processes) {
  return select_rekordbox_processes(processes.snapshot(), processes.current_process_id());
}

}  // namespace talvora
