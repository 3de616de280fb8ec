// A variable-ratio resampler for interleaved stereo float, short enough to run on the render thread
// at a small share of its period.
//
// Windowed sinc (Kaiser) cut at the input's Nyquist frequency, tabulated in `phases` steps per
// input frame; each output frame takes the two neighbouring phases' coefficients, interpolated
// linearly at its fractional position, over `taps` input frames centred on it. 32 taps at beta 10
// leave the stop band below -100 dB from 0.6 of the input rate up, and 128 phases keep the
// interpolation's error below -130 dB for a 1 kHz tone (-90 dB at 20 kHz). Meant for ratios near 1
// (a clock's drift): the cut-off stays at the input's Nyquist frequency, so a step above 1 lets
// the top of the band (above 24 kHz / step) fold back above 21 kHz.
//
// Pull model: read() asks its supply for input whenever the filter's window runs past what it
// holds, as much as the supply gives at a time (at most `most_chunk_frames`). The filter looks
// taps / 2 input frames ahead of the frame it plays; the output is not otherwise delayed.
//
// create() allocates everything; read() allocates nothing and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "result.h"

namespace talvora {

struct PolyphaseResamplerOptions {
  std::uint32_t taps = 32;     // input frames per output frame; a multiple of 4
  std::uint32_t phases = 128;  // table steps per input frame
  double kaiser_beta = 10;
  std::uint32_t most_chunk_frames = 128;  // the most the supply hands over at a time
  // Filters with AVX2 and FMA where the CPU has them; false keeps the portable filter.
  bool use_avx2 = true;
};

class PolyphaseResampler {
 public:
  // Hands over up to `most_chunk_frames` interleaved stereo frames through `frames` (valid until
  // the next call) and returns their count; 0 when it has none, which ends the running read().
  using Supply = std::size_t (*)(void* context, const float** frames);

  // Fails with "resampler options" for taps not a multiple of 4, no phases or no chunk.
  static Result<std::unique_ptr<PolyphaseResampler>> create(PolyphaseResamplerOptions options = {});

  // Writes up to `frames` interleaved stereo frames to `out`, advancing `step` input frames per
  // output frame (input rate / output rate, kept within [1/64, 4]). The step moves linearly
  // across the call from the last call's to this one, so a new step bends the pitch rather than
  // stepping it. Returns the frames written: fewer only when the supply ran out.
  std::size_t read(float* out, std::size_t frames, double step, Supply supply, void* context);

 private:
  explicit PolyphaseResampler(PolyphaseResamplerOptions options);
  void build_table();
  bool take_input(Supply supply, void* context);
  std::size_t half() const { return options_.taps / 2; }

  // One output frame (two floats) from `taps` input frames at `between` past the row's phase.
  using Filter = void (*)(const float* row, const float* in, std::size_t taps, float between,
                          float* out);

  PolyphaseResamplerOptions options_;
  Filter filter_;
  // Per phase (a fraction phase / phases of an input frame): its `taps` coefficients and their
  // differences to the next phase's, interleaved for the filters (see build_table()).
  std::vector<float> table_;
  std::vector<float> input_;  // interleaved stereo: kept history, then the latest chunk
  std::size_t held_ = 0;      // frames in input_
  // The next output frame lies `fraction_` (in [0, 1)) past input frame index_ + taps / 2 - 1;
  // its taps are input_'s frames from index_ on.
  std::size_t index_ = 0;
  double fraction_ = 0;
  double last_step_ = 0;  // 0 until the first read()
};

}  // namespace talvora
