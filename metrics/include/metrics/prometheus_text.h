// Builds a page in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/latency_histogram.h"

namespace talvora::metrics {

class PrometheusText {
 public:
  // Starts a metric family: its # HELP and # TYPE lines.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample; `labels` is empty or like `reason="full"` (values are written escaped).
  void sample(std::string_view name, double value, std::string_view label_name = {},
              std::string_view label_value = {});
  // A whole histogram family with cumulative buckets, _sum and _count.
  void histogram(std::string_view name, std::string_view help, const LatencyHistogram& histogram);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace talvora::metrics
