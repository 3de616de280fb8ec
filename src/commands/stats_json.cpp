/*
 * Turns session figures into the JSON object the page receives, with keys in the order they are
 * inserted. Figures that may be NaN or infinite become null, because JSON has no number for them.
 */
#include "commands/stats_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace talvora {

nlohmann::ordered_json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buffer[32];
  // A plain cast of 0.1f would give 0.10000000149011612; going through the shortest text "0.1"
  // gives the double 0.1. to_chars writes no terminator, and strtod needs one.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

nlohmann::ordered_json stats_json(const SessionStats& stats) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["tx_frames"] = stats.tx_frames;
  result["tx_db"] = float_json(stats.tx_db);
  result["rx_frames"] = stats.rx_frames;
  result["rx_db"] = float_json(stats.rx_db);
  result["latency_ms"] = std::isfinite(stats.latency_ms) ? nlohmann::ordered_json(stats.latency_ms)
                                                         : nlohmann::ordered_json(nullptr);
  result["fec"] = stats.fec;
  result["plc"] = stats.plc;
  result["state"] = stats.state;
  result["path"] = stats.path;
  result["rtt_ms"] = std::isfinite(stats.rtt_ms) ? nlohmann::ordered_json(stats.rtt_ms)
                                                 : nlohmann::ordered_json(nullptr);
  result["strangers"] = stats.strangers;
  return result;
}

}  // namespace talvora
