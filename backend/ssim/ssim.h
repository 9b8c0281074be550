// Mean structural similarity (SSIM) of two images, computed to the last bit as
// scikit-image's structural_similarity does it on top of NumPy and SciPy: a
// uniform window over each channel (SciPy's running-mean filter, axis 0 then
// axis 1, edges mirrored), the similarity map in float64 with the same order of
// operations, and the mean of its interior taken in NumPy's summation order.
#pragma once

#include <cstddef>

namespace ssim {

// Pixel types; every one is read as float64, as NumPy's astype(float64) makes it.
enum class Element { uint8, uint16, float32, float64 };

// A read-only H x W x C view of pixels; strides are in bytes and may be any
// value (channel-interleaved, planar, a crop of a larger image, ...).
struct Image {
    const void* data = nullptr;
    Element element = Element::uint8;
    std::ptrdiff_t height = 0;
    std::ptrdiff_t width = 0;
    std::ptrdiff_t channels = 1;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t column_stride = 0;
    std::ptrdiff_t channel_stride = 0;
};

struct Options {
    // Side of the square window: odd, at most the smaller of height and width.
    std::ptrdiff_t win_size = 7;
    // Distance between the smallest and largest possible pixel value.
    double data_range = 255.0;
    double k1 = 0.01;
    double k2 = 0.03;
    // Normalise the window's covariances by N - 1 rather than N.
    bool use_sample_covariance = true;
    // Threads to share the rows among: the calling thread and threads - 1 of
    // the process's workers. 0 leaves it to the size of the image: images
    // below about a million values run on the calling thread alone, larger
    // ones on up to as many threads as the process has CPUs. The score and
    // map are the same whatever the count.
    int threads = 0;
    // Runs the code for CPUs without AVX2 even where AVX2 is there, so that
    // the two can be compared; both give the same bits.
    bool portable_code = false;
};

enum class Status {
    ok,
    shape_mismatch,    // the images differ in height, width or channels
    window_even,       // win_size is not odd (or below 1)
    window_too_large,  // win_size exceeds the height or the width
    no_memory,
};

// A sentence describing a status, for error messages.
const char* status_message(Status status);

// Checks the shapes and the window, then computes the score: each channel's
// mean SSIM over the map without its (win_size - 1) / 2 border, the channel
// means averaged. When map is not null it receives the whole H x W x C map,
// C-contiguous. On any status but ok, score and map are left as they were.
// Thread-safe: every call works in buffers of its own; concurrent calls share
// the workers, which never outnumber the CPUs left free by the callers.
Status mean_ssim(const Image& x, const Image& y, const Options& options, double* score,
                 double* map = nullptr);

// A read-only set of one-dimensional signals of `length` values each: a 1-D
// image (count 1), or the columns of a 2-D image whose last axis scikit-image
// takes for channels. Strides are in bytes.
struct Signals {
    const void* data = nullptr;
    Element element = Element::uint8;
    std::ptrdiff_t length = 0;
    std::ptrdiff_t count = 1;
    std::ptrdiff_t value_stride = 0;
    std::ptrdiff_t signal_stride = 0;
};

// mean_ssim for signals: the window runs along each signal (win_size values),
// each signal's mean over its interior, the signals' means averaged. The map
// is length x count, C-contiguous. Runs on the calling thread (options.threads
// and portable_code change nothing).
Status mean_ssim(const Signals& x, const Signals& y, const Options& options, double* score,
                 double* map = nullptr);

}  // namespace ssim
