#include "commands/secret_redaction.h"

#include <regex>
#include <vector>

namespace talvora {

namespace {

struct Rule {
  std::regex pattern;
  const char* replacement;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> kRules = [] {
    const auto flags = std::regex::ECMAScript | std::regex::icase;
    std::vector<Rule> made;
    // scheme://user:password@host: everything before the host.
    made.push_back({std::regex(R"(([a-z][a-z0-9+.-]*://)[^/?#\s"'@]*@)", flags), "$1***@"});
    // A URL's query and fragment may carry tokens (signed links).
    made.push_back({std::regex(R"((://[^\s"'?#]*)[?#][^\s"']*)", flags), "$1?***"});
    // An Authorization scheme's value, before the rule below takes the scheme for the value.
    made.push_back({std::regex(R"(\b(bearer|basic)\s+[a-z0-9._~+/=-]+)", flags), "$1 ***"});
    // name=value and name: value where the name speaks of a secret, quoted or not.
    made.push_back(
        {std::regex(
             R"(([a-z0-9_-]*(?:pass(?:word|wd)?|pwd|secret|token|key|auth[a-z]*|credentials?|signature|cookie)["']?\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s,;&]+))",
             flags),
         "$1***"});
    // Keys, signatures, encoded secrets: a long unbroken run of base64 or hex.
    made.push_back({std::regex(R"([a-z0-9+/]{32,}={0,2})", flags), "***"});
    return made;
  }();
  return kRules;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string result(text);
  for (const auto& rule : rules())
    result = std::regex_replace(result, rule.pattern, rule.replacement);
  return result;
}

}  // namespace talvora
