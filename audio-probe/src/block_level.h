// Level of one link frame in dBFS, as shown for both directions of the link.
#pragma once

namespace talvora {

inline constexpr float kLevelFloorDb = -90.0f;

// 20 * log10 of the RMS of the 960 interleaved values at `values`, squares summed in float in
// order; -90.0 when the RMS is below 1e-9. No clamping: a quiet block can read below -90.
float block_level_db(const float* values);

}  // namespace talvora
