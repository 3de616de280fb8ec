/*
 * Parses version text and ranks versions by semantic version precedence. parse peels the text from
 * its end, first the build part and then the pre-release, and leaves three numbers. The checks it
 * makes, above all the ban on leading zeros, are what let the comparison rank numeric identifiers
 * by length without converting them.
 */
#include "update/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace talvora::update {
namespace {

bool is_numeric(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits only, no leading zero, fits in 64 bits.
bool read_number(std::string_view text, std::uint64_t& out) {
  if (!is_numeric(text) || (text.size() > 1 && text[0] == '0')) return false;
  // A value beyond 64 bits is reported as an error, so 18446744073709551616 is refused rather than
  // wrapped.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Empty parts are kept for the callers to refuse: "1..2" gives "1", "" and "2". The views point
// into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    // "9" ranks below "10" because it is shorter. Nothing is converted, so long numbers cannot
    // overflow.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens: "1" is below "alpha".
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  const Error invalid{"versión no válida: \"" + std::string(text) + "\""};
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  // The build part goes first because it may contain a hyphen: in "1.0.0+a-b" the "-b" is no
  // pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split(rest.substr(plus + 1), '.'))
      if (!is_identifier(part)) return invalid;
    rest = rest.substr(0, plus);
  }
  SemanticVersion version;
  // Only the first hyphen separates; later ones belong to the identifiers. "1.0.0-" yields one
  // empty identifier and is refused.
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_numeric(part) && part.size() > 1 && part[0] == '0'))
        return invalid;
      version.pre_release_.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !read_number(core[0], version.major_) ||
      !read_number(core[1], version.minor_) || !read_number(core[2], version.patch_))
    return invalid;
  return version;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = major_ <=> other.major_; c != 0) return c;
  if (auto c = minor_ <=> other.minor_; c != 0) return c;
  if (auto c = patch_ <=> other.patch_; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (pre_release_.empty() || other.pre_release_.empty())
    return pre_release_.empty() <=> other.pre_release_.empty();
  // "beta.2" against "beta.10" ties on "beta", then 2 ranks below 10.
  const std::size_t common = std::min(pre_release_.size(), other.pre_release_.size());
  for (std::size_t i = 0; i < common; ++i)
    if (auto c = compare_identifier(pre_release_[i], other.pre_release_[i]); c != 0) return c;
  // With all shared identifiers equal, the longer list ranks higher: "alpha" is below "alpha.1".
  return pre_release_.size() <=> other.pre_release_.size();
}

}  // namespace talvora::update
