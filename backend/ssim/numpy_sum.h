// Sums and means of float64 values in the order NumPy's add.reduce takes them,
// so that results agree with NumPy to the bit.
#pragma once

#include <cstddef>

namespace ssim {

// NumPy's pairwise sum of one contiguous run: below 8 values one after the
// other from 0; up to 128 values eight interleaved partial sums, combined as a
// balanced tree, then the remainder; above that, the two halves (the first a
// multiple of 8 long) summed the same way and added.
double pairwise_sum(const double* values, std::ptrdiff_t count);

// NumPy's reduction buffer holds this many elements; a reduction over a
// non-contiguous view sums each buffer-full pairwise and adds the sums in order.
constexpr std::ptrdiff_t kNumpyBufferSize = 8192;

}  // namespace ssim
