// The JSON of get_stats' answer, shared by the bridge and the diagnostics report.
#pragma once

#include <nlohmann/json.hpp>

#include "session/session_figures.h"

namespace talvora {

// A 32-bit float as the double whose shortest decimal form is the float's own (0.1f is written as
// 0.1); non-finite as null.
nlohmann::ordered_json float_json(float value);

// The SessionStats object: tx_frames, tx_db, rx_frames, rx_db, latency_ms, fec, plc, state.
nlohmann::ordered_json stats_json(const SessionStats& stats);

}  // namespace talvora
