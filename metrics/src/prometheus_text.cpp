/*
 * Builds a metrics page in the Prometheus text format by appending to the one string text_. A
 * family's HELP and TYPE lines go in first and its samples after them, and histogram() does both
 * for a LatencyHistogram. Nothing is checked or reordered, so the caller's order of calls is the
 * order on the page.
 */
#include "metrics/prometheus_text.h"

#include <charconv>
#include <cmath>

namespace talvora::metrics {
namespace {

std::string number(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest text that reads back as the same double, plain where it fits: 0.0005, not
  // 0.00050000000000000001 or 5e-04.
  char buffer[64];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // Fixed notation can outgrow the 64 characters: 1e300 needs 301 digits. The general form then
  // gives 1e+300.
  if (written.ec != std::errc()) written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

}  // namespace

void PrometheusText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void PrometheusText::sample(std::string_view name, double value, std::string_view label_name,
                            std::string_view label_value) {
  text_.append(name);
  if (!label_name.empty()) {
    text_.append("{").append(label_name).append("=\"");
    for (char character : label_value) {
      // The backslash goes in front and the character itself follows below, while a line feed
      // becomes the two characters \n, since a raw one would end the sample's line.
      if (character == '\\' || character == '"') text_.push_back('\\');
      if (character == '\n') {
        text_.append("\\n");
        continue;
      }
      text_.push_back(character);
    }
    text_.append("\"}");
  }
  text_.append(" ").append(number(value)).append("\n");
}

void PrometheusText::histogram(std::string_view name, std::string_view help,
                               const LatencyHistogram& histogram) {
  family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  // Runs one step past the last bound: that extra bucket holds what exceeds every bound and is
  // labelled +Inf.
  for (std::size_t index = 0; index <= LatencyHistogram::kBounds.size(); ++index) {
    cumulative += histogram.count_in(index);
    const double bound =
        index < LatencyHistogram::kBounds.size() ? LatencyHistogram::kBounds[index] : INFINITY;
    sample(bucket, static_cast<double>(cumulative), "le", number(bound));
  }
  sample(std::string(name) + "_sum", histogram.sum_seconds());
  sample(std::string(name) + "_count", static_cast<double>(cumulative));
}

}  // namespace talvora::metrics
