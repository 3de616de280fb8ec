/*
 * Reduces a link frame, both channels together, to one decibel figure.
 */
#include "block_level.h"

#include <cmath>

#include "link_frame.h"

namespace talvora {

float block_level_db(const float* values) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < kLinkFrameValues; ++i) sum += values[i] * values[i];
  const float rms = std::sqrt(sum / static_cast<float>(kLinkFrameValues));
  // Avoids log10(0), which is minus infinity. An RMS of 1e-8 still reads -160.
  if (rms < 1e-9f) return kLevelFloorDb;
  return 20.0f * std::log10(rms);
}

}  // namespace talvora
