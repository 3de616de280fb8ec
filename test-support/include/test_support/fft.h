// In-place radix-2 FFT for measurements in tests and benchmarks; the size must be a power of two.
#pragma once

#include <complex>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace talvora::test_support {

inline void fft_in_place(std::vector<std::complex<double>>& bins) {
  const std::size_t size = bins.size();
  for (std::size_t i = 1, j = 0; i < size; ++i) {  // bit-reversal permutation
    std::size_t bit = size >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(bins[i], bins[j]);
  }
  for (std::size_t length = 2; length <= size; length <<= 1) {
    const std::complex<double> step =
        std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(length));
    for (std::size_t start = 0; start < size; start += length) {
      std::complex<double> twiddle = 1.0;
      for (std::size_t k = 0; k < length / 2; ++k) {
        const auto even = bins[start + k];
        const auto odd = bins[start + k + length / 2] * twiddle;
        bins[start + k] = even + odd;
        bins[start + k + length / 2] = even - odd;
        twiddle *= step;
      }
    }
  }
}

}  // namespace talvora::test_support
