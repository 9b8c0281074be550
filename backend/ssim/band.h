// One band of rows of the similarity map: the window filter over both images
// and the similarity formula, row group by row group, with vector code for
// CPUs with AVX2 and FMA and a portable version that gives the same bits.
#pragma once

#include <cstddef>

#include "backend/ssim/numpy_sum.h"
#include "backend/ssim/ssim.h"

namespace ssim {

// The five filtered quantities, in the order the formula takes them.
enum Quantity { kX, kY, kXX, kYY, kXY, kQuantities };

struct Geometry {
    std::ptrdiff_t height;
    std::ptrdiff_t width;
    std::ptrdiff_t channels;
    std::ptrdiff_t win;
    std::ptrdiff_t radius;
    std::ptrdiff_t row;       // values in one row: width * channels
    std::ptrdiff_t inner;     // interior values of one channel's row: width - 2 * radius
    std::ptrdiff_t interior;  // interior values of one channel: inner * (height - 2 * radius)
};

Geometry geometry(std::ptrdiff_t height, std::ptrdiff_t width, std::ptrdiff_t channels,
                  std::ptrdiff_t win);

struct Constants {
    double cov_norm;
    double c1;
    double c2;
};

// The formula's constants for a window of `window_values` values (win_size to
// the power of the image's dimensions), as scikit-image computes them.
Constants similarity_constants(const Options& options, std::ptrdiff_t window_values);

// Where each interior row of the map goes, channel by channel: into planes
// (each channel's interior in row order, one after the other), or, when one
// band makes every row in order, straight into each channel's running mean.
struct InteriorOut {
    double* planes = nullptr;
    StreamingMean* means = nullptr;
};

// What every band of one call shares; each band writes only its own rows.
struct Band {
    Geometry g;
    Constants constants;
    const Image* x;
    const Image* y;
    double* map;  // the whole map, or null when the caller wants none
    InteriorOut interior;
    // Both images 8-bit: sums are exact, so a band may start its sums afresh
    // and the window means may come from the exact quotient.
    bool exact;
    bool portable_code;
};

// Rows [first, last) of the map's rows: all of them when the caller wants the
// map, the interior ones otherwise.
std::ptrdiff_t first_row(const Band& band);
std::ptrdiff_t end_row(const Band& band);

// Scratch doubles one band needs while it runs.
std::ptrdiff_t band_scratch_doubles(const Geometry& g);

// Computes map rows [first, last) (within first_row..end_row) into the map and
// the interior output, with `scratch` of band_scratch_doubles to itself. Every
// band gives the bits a single pass over all rows would.
void similarity_band(const Band& band, std::ptrdiff_t first, std::ptrdiff_t last, double* scratch);

}  // namespace ssim
