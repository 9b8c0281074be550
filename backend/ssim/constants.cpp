#include <cmath>
#include <cstddef>

#include "backend/ssim/band.h"

namespace ssim {

namespace {

// Python's float ** 2 is the C library's pow, not a multiplication; the
// exponent is kept from being folded into one.
double squared_as_python(double value) {
    volatile double two = 2.0;
    return std::pow(value, two);
}

}  // namespace

Constants similarity_constants(const Options& options, std::ptrdiff_t window_values) {
    const double np = static_cast<double>(window_values);
    return {
        options.use_sample_covariance ? np / (np - 1.0) : 1.0,
        squared_as_python(options.k1 * options.data_range),
        squared_as_python(options.k2 * options.data_range),
    };
}

}  // namespace ssim
