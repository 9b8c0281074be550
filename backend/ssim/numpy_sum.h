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

// NumPy's mean of a run of values in order, contiguous or not: each
// buffer-full summed pairwise, the sums added in order to a total that starts
// at 0.0, the total divided by the count.
double numpy_mean(const double* values, std::ptrdiff_t count);

// NumPy's mean of a long run of values that arrive a piece at a time, in
// order, as NumPy reduces a strided view: the values fill a buffer of
// kNumpyBufferSize, each full buffer is summed pairwise and added to a total
// that starts at 0.0, and the total is divided by the count.
class StreamingMean {
  public:
    // `buffer` holds kNumpyBufferSize doubles.
    void start(double* buffer);
    void add(const double* values, std::ptrdiff_t count);
    double mean();

  private:
    double* buffer_ = nullptr;
    std::ptrdiff_t filled_ = 0;
    std::ptrdiff_t count_ = 0;
    double total_ = 0.0;
};

}  // namespace ssim
