// A semantic version (MAJOR.MINOR.PATCH, optional pre-release and build parts) and its precedence,
// so that "0.6.0-beta.2" is offered over "0.5.5" and below "0.6.0".
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace talvora::update {

class SemanticVersion {
 public:
  // Accepts an optional leading "v"; the build part after "+" is read but never compared.
  static Result<SemanticVersion> parse(std::string_view text);

  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> pre_release_;  // dot-separated identifiers; empty for a release
};

}  // namespace talvora::update
