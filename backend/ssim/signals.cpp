// SSIM of one-dimensional signals, as scikit-image computes a 1-D image or
// each column of a 2-D image taken as a channel: SciPy's running-mean filter
// along the signal (edges mirrored, the first window summed from 0.0, then
// entering - leaving added, each output the sum divided by the window size),
// the formula in float64 in scikit-image's order, each signal's interior
// averaged in NumPy's order, then the signals' means averaged the same way.
// Signals are short (the rows of an image), so one scalar pass does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "backend/ssim/band.h"
#include "backend/ssim/numpy_sum.h"
#include "backend/ssim/ssim.h"

namespace ssim {

namespace {

template <typename T>
double read_as(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return static_cast<double>(value);
}

using Reader = double (*)(const char*);

Reader reader(Element element) {
    switch (element) {
        case Element::uint8:
            return read_as<std::uint8_t>;
        case Element::uint16:
            return read_as<std::uint16_t>;
        case Element::float32:
            return read_as<float>;
        case Element::float64:
            return read_as<double>;
    }
    return read_as<double>;
}

// Position p of a line of n values extended by mirroring, edge value repeated:
// d c b a | a b c d | d c b a.
std::ptrdiff_t reflect(std::ptrdiff_t p, std::ptrdiff_t n) {
    const std::ptrdiff_t period = 2 * n;
    p %= period;
    if (p < 0) p += period;
    return p < n ? p : period - 1 - p;
}

// Signal s as float64, `radius` mirrored values before and after it.
void load_extended(const Signals& signals, std::ptrdiff_t s, std::ptrdiff_t radius, double* out) {
    const Reader read = reader(signals.element);
    const char* const first = static_cast<const char*>(signals.data) + s * signals.signal_stride;
    for (std::ptrdiff_t k = 0; k < signals.length + 2 * radius; ++k) {
        out[k] = read(first + reflect(k - radius, signals.length) * signals.value_stride);
    }
}

// The window sums of the five quantities the formula takes.
struct Sums {
    double x = 0.0;
    double y = 0.0;
    double xx = 0.0;
    double yy = 0.0;
    double xy = 0.0;
};

Sums first_window(const double* x, const double* y, std::ptrdiff_t win) {
    Sums s;
    for (std::ptrdiff_t t = 0; t < win; ++t) {
        s.x += x[t];
        s.y += y[t];
        s.xx += x[t] * x[t];
        s.yy += y[t] * y[t];
        s.xy += x[t] * y[t];
    }
    return s;
}

void slide(Sums* s, const double* x, const double* y, std::ptrdiff_t in, std::ptrdiff_t out) {
    s->x += x[in] - x[out];
    s->y += y[in] - y[out];
    s->xx += x[in] * x[in] - x[out] * x[out];
    s->yy += y[in] * y[in] - y[out] * y[out];
    s->xy += x[in] * y[in] - x[out] * y[out];
}

double similarity(const Sums& s, double win, const Constants& k) {
    const double ux = s.x / win;
    const double uy = s.y / win;
    const double uxx = s.xx / win;
    const double uyy = s.yy / win;
    const double uxy = s.xy / win;
    const double vx = k.cov_norm * (uxx - ux * ux);
    const double vy = k.cov_norm * (uyy - uy * uy);
    const double vxy = k.cov_norm * (uxy - ux * uy);
    const double a1 = 2.0 * ux * uy + k.c1;
    const double a2 = 2.0 * vxy + k.c2;
    const double b1 = ux * ux + uy * uy + k.c1;
    const double b2 = vx + vy + k.c2;
    return (a1 * a2) / (b1 * b2);
}

// The similarity at every position of one signal pair, both extended.
void signal_similarity(const double* x, const double* y, std::ptrdiff_t length, std::ptrdiff_t win,
                       const Constants& k, double* out) {
    Sums sums = first_window(x, y, win);
    const double size = static_cast<double>(win);
    out[0] = similarity(sums, size, k);
    for (std::ptrdiff_t i = 1; i < length; ++i) {
        slide(&sums, x, y, i - 1 + win, i - 1);
        out[i] = similarity(sums, size, k);
    }
}

Status check(const Signals& x, const Signals& y, const Options& options) {
    if (x.length != y.length || x.count != y.count || x.length < 0 || x.count < 0) {
        return Status::shape_mismatch;
    }
    // The buffers are a few times length + count doubles.
    constexpr std::ptrdiff_t kLimit = PTRDIFF_MAX / 64;
    std::ptrdiff_t values = 0;
    if (__builtin_mul_overflow(x.length, x.count, &values) || x.length > kLimit ||
        x.count > kLimit) {
        return Status::no_memory;
    }
    if (options.win_size > x.length) return Status::window_too_large;
    if (options.win_size < 1 || options.win_size % 2 != 1) return Status::window_even;
    if (options.win_size == 1 && options.use_sample_covariance) return Status::window_even;
    return Status::ok;
}

}  // namespace

Status mean_ssim(const Signals& x, const Signals& y, const Options& options, double* score,
                 double* map) {
    const Status status = check(x, y, options);
    if (status != Status::ok) return status;
    const std::ptrdiff_t win = options.win_size;
    const std::ptrdiff_t radius = win / 2;
    const std::ptrdiff_t extended = x.length + 2 * radius;
    const std::ptrdiff_t interior = x.length - 2 * radius;
    const Constants constants = similarity_constants(options, win);

    std::unique_ptr<double[]> buffer(
        new (std::nothrow) double[static_cast<std::size_t>(2 * extended + x.length + x.count)]);
    if (buffer == nullptr) return Status::no_memory;
    double* const x_line = buffer.get();
    double* const y_line = x_line + extended;
    double* const line_map = y_line + extended;
    double* const scores = line_map + x.length;

    for (std::ptrdiff_t s = 0; s < x.count; ++s) {
        load_extended(x, s, radius, x_line);
        load_extended(y, s, radius, y_line);
        signal_similarity(x_line, y_line, x.length, win, constants, line_map);
        scores[s] = numpy_mean(line_map + radius, interior);
        if (map == nullptr) continue;
        for (std::ptrdiff_t i = 0; i < x.length; ++i) map[i * x.count + s] = line_map[i];
    }
    *score = x.count == 1 ? scores[0] : numpy_mean(scores, x.count);
    return Status::ok;
}

}  // namespace ssim
