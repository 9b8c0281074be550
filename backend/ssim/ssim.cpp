// The window filter follows SciPy's uniform_filter1d exactly: each line is
// mirrored at both ends, the first window is summed from 0.0 value by value,
// then every step adds (entering - leaving) to that running sum, and each output
// is the running sum divided by the window size. Axis 0 runs first, so output
// row i comes from the running column sums after row i, and rows are produced
// one at a time with the second (horizontal) pass and the similarity formula
// right behind; only a few rows of state are kept besides the input as float64.
#include "backend/ssim/ssim.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "backend/ssim/numpy_sum.h"

namespace ssim {

namespace {

// The element-wise loops are also built for AVX2 and picked at load time: wider
// vectors do the same IEEE operations on each value, so the bits do not change.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TARVEX_SSIM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TARVEX_SSIM_VECTOR_CLONES
#endif

// Before a loop over rows that never overlap: no run-time alias checks needed.
#if defined(__GNUC__) && !defined(__clang__)
#define TARVEX_SSIM_ROWS_APART _Pragma("GCC ivdep")
#else
#define TARVEX_SSIM_ROWS_APART
#endif

// The five filtered quantities, in the order the formula takes them.
enum Quantity { kX, kY, kXX, kYY, kXY, kQuantities };

// Position p of a line of n values extended by mirroring, edge value repeated:
// d c b a | a b c d | d c b a.
std::ptrdiff_t reflect(std::ptrdiff_t p, std::ptrdiff_t n) {
    const std::ptrdiff_t period = 2 * n;
    p %= period;
    if (p < 0) p += period;
    return p < n ? p : period - 1 - p;
}

template <typename T>
TARVEX_SSIM_VECTOR_CLONES void load_row(const char* __restrict row, double* __restrict out,
                                        std::ptrdiff_t n) {
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        T value;
        __builtin_memcpy(&value, row + k * static_cast<std::ptrdiff_t>(sizeof(T)), sizeof value);
        out[k] = static_cast<double>(value);
    }
}

template <typename T>
void load_as(const Image& image, double* out) {
    const char* base = static_cast<const char*>(image.data);
    const std::ptrdiff_t item = sizeof(T);
    const bool interleaved =
        image.channel_stride == item && image.column_stride == item * image.channels;
    for (std::ptrdiff_t i = 0; i < image.height; ++i) {
        const char* row = base + i * image.row_stride;
        if (interleaved) {
            load_row<T>(row, out, image.width * image.channels);
            out += image.width * image.channels;
            continue;
        }
        for (std::ptrdiff_t j = 0; j < image.width; ++j) {
            const char* pixel = row + j * image.column_stride;
            for (std::ptrdiff_t c = 0; c < image.channels; ++c) {
                T value;
                __builtin_memcpy(&value, pixel + c * image.channel_stride, sizeof value);
                *out++ = static_cast<double>(value);
            }
        }
    }
}

// The image as C-contiguous float64, H rows of W * C values.
void load(const Image& image, double* out) {
    if (image.element == Element::uint8) {
        load_as<std::uint8_t>(image, out);
    } else {
        load_as<double>(image, out);
    }
}

// The running column sums of the five quantities, one row of each.
struct ColumnSums {
    double* x;
    double* y;
    double* xx;
    double* yy;
    double* xy;
};

// Adds one row of x and y to the running column sums of every quantity.
TARVEX_SSIM_VECTOR_CLONES
void add_row(const ColumnSums& sums, const double* __restrict x, const double* __restrict y,
             std::ptrdiff_t n) {
    double* __restrict sx = sums.x;
    double* __restrict sy = sums.y;
    double* __restrict sxx = sums.xx;
    double* __restrict syy = sums.yy;
    double* __restrict sxy = sums.xy;
    TARVEX_SSIM_ROWS_APART
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        sx[k] += x[k];
        sy[k] += y[k];
        sxx[k] += x[k] * x[k];
        syy[k] += y[k] * y[k];
        sxy[k] += x[k] * y[k];
    }
}

// Moves the running column sums one row down: (entering - leaving) is added.
TARVEX_SSIM_VECTOR_CLONES
void slide_row(const ColumnSums& sums, const double* __restrict x_in, const double* __restrict y_in,
               const double* __restrict x_out, const double* __restrict y_out, std::ptrdiff_t n) {
    double* __restrict sx = sums.x;
    double* __restrict sy = sums.y;
    double* __restrict sxx = sums.xx;
    double* __restrict syy = sums.yy;
    double* __restrict sxy = sums.xy;
    TARVEX_SSIM_ROWS_APART
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        sx[k] += x_in[k] - x_out[k];
        sy[k] += y_in[k] - y_out[k];
        sxx[k] += x_in[k] * x_in[k] - x_out[k] * x_out[k];
        syy[k] += y_in[k] * y_in[k] - y_out[k] * y_out[k];
        sxy[k] += x_in[k] * y_in[k] - x_out[k] * y_out[k];
    }
}

// slide_row, also writing each new sum divided by the window size to `means`:
// one pass over the row instead of two.
TARVEX_SSIM_VECTOR_CLONES
void slide_row_to_means(const ColumnSums& sums, const ColumnSums& means,
                        const double* __restrict x_in, const double* __restrict y_in,
                        const double* __restrict x_out, const double* __restrict y_out, double size,
                        std::ptrdiff_t n) {
    double* __restrict sx = sums.x;
    double* __restrict sy = sums.y;
    double* __restrict sxx = sums.xx;
    double* __restrict syy = sums.yy;
    double* __restrict sxy = sums.xy;
    double* __restrict mx = means.x;
    double* __restrict my = means.y;
    double* __restrict mxx = means.xx;
    double* __restrict myy = means.yy;
    double* __restrict mxy = means.xy;
    TARVEX_SSIM_ROWS_APART
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        const double xi = x_in[k];
        const double yi = y_in[k];
        const double xo = x_out[k];
        const double yo = y_out[k];
        const double nx = sx[k] + (xi - xo);
        const double ny = sy[k] + (yi - yo);
        const double nxx = sxx[k] + (xi * xi - xo * xo);
        const double nyy = syy[k] + (yi * yi - yo * yo);
        const double nxy = sxy[k] + (xi * yi - xo * yo);
        sx[k] = nx;
        sy[k] = ny;
        sxx[k] = nxx;
        syy[k] = nyy;
        sxy[k] = nxy;
        mx[k] = nx / size;
        my[k] = ny / size;
        mxx[k] = nxx / size;
        myy[k] = nyy / size;
        mxy[k] = nxy / size;
    }
}

// The horizontal pass over one channel of one mirrored row, for any channel
// count: `line` holds width + win - 1 pixels of `channels` interleaved values;
// `out` receives the running sums, not yet divided.
void running_sums(const double* line, double* out, std::ptrdiff_t width, std::ptrdiff_t channels,
                  std::ptrdiff_t win) {
    double sum = 0.0;
    for (std::ptrdiff_t t = 0; t < win; ++t) sum += line[t * channels];
    out[0] = sum;
    const double* leaving = line;
    const double* entering = line + win * channels;
    for (std::ptrdiff_t l = 1; l < width; ++l) {
        sum += *entering - *leaving;
        entering += channels;
        leaving += channels;
        out[l * channels] = sum;
    }
}

// The same for every quantity and channel at once when the channel count is
// known: the kQuantities * kChannels running sums are independent, so
// advancing them together keeps the adder busy instead of waiting on one chain.
template <int kChannels>
void running_sums_fused(double* const lines[kQuantities], double* const out[kQuantities],
                        std::ptrdiff_t width, std::ptrdiff_t win) {
    // Local copies, so that stores through out[] need not reload the pointers.
    const double* __restrict in[kQuantities];
    double* __restrict sums_out[kQuantities];
    for (int q = 0; q < kQuantities; ++q) {
        in[q] = lines[q];
        sums_out[q] = out[q];
    }
    double sum[kQuantities][kChannels] = {};
    for (std::ptrdiff_t t = 0; t < win; ++t) {
        for (int q = 0; q < kQuantities; ++q) {
            for (int c = 0; c < kChannels; ++c) sum[q][c] += in[q][t * kChannels + c];
        }
    }
    for (int q = 0; q < kQuantities; ++q) {
        for (int c = 0; c < kChannels; ++c) sums_out[q][c] = sum[q][c];
    }
    for (std::ptrdiff_t l = 1; l < width; ++l) {
        const std::ptrdiff_t entering = (l + win - 1) * kChannels;
        const std::ptrdiff_t leaving = (l - 1) * kChannels;
        for (int q = 0; q < kQuantities; ++q) {
            for (int c = 0; c < kChannels; ++c) {
                sum[q][c] += in[q][entering + c] - in[q][leaving + c];
                sums_out[q][l * kChannels + c] = sum[q][c];
            }
        }
    }
}

void horizontal_sums(double* const lines[kQuantities], double* const out[kQuantities],
                     std::ptrdiff_t width, std::ptrdiff_t channels, std::ptrdiff_t win) {
    switch (channels) {
        case 1:
            return running_sums_fused<1>(lines, out, width, win);
        case 3:
            return running_sums_fused<3>(lines, out, width, win);
        case 4:
            return running_sums_fused<4>(lines, out, width, win);
        default:
            for (int q = 0; q < kQuantities; ++q) {
                for (std::ptrdiff_t c = 0; c < channels; ++c) {
                    running_sums(lines[q] + c, out[q] + c, width, channels, win);
                }
            }
    }
}

// to[k] = from[k] / size: the window mean, one IEEE division per value.
TARVEX_SSIM_VECTOR_CLONES
void divide(const double* __restrict from, double* __restrict to, double size, std::ptrdiff_t n) {
    for (std::ptrdiff_t k = 0; k < n; ++k) to[k] = from[k] / size;
}

struct Constants {
    double cov_norm;
    double c1;
    double c2;
};

// Python's float ** 2 is the C library's pow, not a multiplication; the
// exponent is kept from being folded into one.
double squared_as_python(double value) {
    volatile double two = 2.0;
    return std::pow(value, two);
}

// The similarity of one row from the horizontal window sums of the five
// quantities: each sum divided by the window size is that quantity's window
// mean, then scikit-image's formula in its order of operations.
TARVEX_SSIM_VECTOR_CLONES
void similarity_row(const double* const u[kQuantities], Constants k, double size,
                    double* __restrict s, std::ptrdiff_t n) {
    const double* __restrict mx = u[kX];
    const double* __restrict my = u[kY];
    const double* __restrict mxx = u[kXX];
    const double* __restrict myy = u[kYY];
    const double* __restrict mxy = u[kXY];
    TARVEX_SSIM_ROWS_APART
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double ux = mx[i] / size;
        const double uy = my[i] / size;
        const double uxx = mxx[i] / size;
        const double uyy = myy[i] / size;
        const double uxy = mxy[i] / size;
        const double vx = k.cov_norm * (uxx - ux * ux);
        const double vy = k.cov_norm * (uyy - uy * uy);
        const double vxy = k.cov_norm * (uxy - ux * uy);
        const double a1 = 2.0 * ux * uy + k.c1;
        const double a2 = 2.0 * vxy + k.c2;
        const double b1 = ux * ux + uy * uy + k.c1;
        const double b2 = vx + vy + k.c2;
        const double d = b1 * b2;
        s[i] = (a1 * a2) / d;
    }
}

// NumPy's mean of one channel of the map without its border of `pad`: the
// values in row order go through a buffer of NumPy's reduction size, each full
// buffer is summed pairwise, the sums are added in order to a total that
// starts at 0.0, and the total is divided by the count.
double interior_mean(const double* map, std::ptrdiff_t height, std::ptrdiff_t width,
                     std::ptrdiff_t channels, std::ptrdiff_t channel, std::ptrdiff_t pad,
                     double* __restrict buffer) {
    double total = 0.0;
    std::ptrdiff_t filled = 0;
    const std::ptrdiff_t inner = width - 2 * pad;
    for (std::ptrdiff_t i = pad; i < height - pad; ++i) {
        const double* __restrict value = map + (i * width + pad) * channels + channel;
        for (std::ptrdiff_t j = 0; j < inner;) {
            const std::ptrdiff_t run = std::min(inner - j, kNumpyBufferSize - filled);
            for (std::ptrdiff_t r = 0; r < run; ++r) buffer[filled + r] = value[(j + r) * channels];
            filled += run;
            j += run;
            if (filled == kNumpyBufferSize) {
                total += pairwise_sum(buffer, filled);
                filled = 0;
            }
        }
    }
    if (filled > 0) total += pairwise_sum(buffer, filled);
    const std::ptrdiff_t count = (height - 2 * pad) * inner;
    return total / static_cast<double>(count);
}

// Everything one band of rows needs besides the shared input and map.
struct Geometry {
    std::ptrdiff_t height;
    std::ptrdiff_t width;
    std::ptrdiff_t channels;
    std::ptrdiff_t win;
    std::ptrdiff_t radius;
    std::ptrdiff_t row;   // values in one row: width * channels
    std::ptrdiff_t line;  // values in one mirrored row: (width + 2 * radius) * channels
};

constexpr std::ptrdiff_t band_scratch_doubles(const Geometry& g) {
    return kQuantities * (2 * g.row + g.line);
}

// Computes map rows [first, last). The running column sums are brought to row
// `first` by the very additions a single pass from row 0 makes, so every band
// yields the bits a single pass would.
void similarity_band(const Geometry& g, const Constants& constants, const double* xs,
                     const double* ys, double* map, std::ptrdiff_t first, std::ptrdiff_t last,
                     double* scratch) {
    double* sums[kQuantities];
    double* lines[kQuantities];
    double* filtered[kQuantities];
    for (int q = 0; q < kQuantities; ++q) {
        sums[q] = scratch;
        lines[q] = scratch + g.row;
        filtered[q] = scratch + g.row + g.line;
        scratch += 2 * g.row + g.line;
    }
    const ColumnSums column_sums = {sums[kX], sums[kY], sums[kXX], sums[kYY], sums[kXY]};
    const double size = static_cast<double>(g.win);
    const std::ptrdiff_t row = g.row;
    const std::ptrdiff_t channels = g.channels;

    for (int q = 0; q < kQuantities; ++q) {
        for (std::ptrdiff_t k = 0; k < row; ++k) sums[q][k] = 0.0;
    }
    for (std::ptrdiff_t t = -g.radius; t <= g.radius; ++t) {
        const std::ptrdiff_t r = reflect(t, g.height);
        add_row(column_sums, xs + r * row, ys + r * row, row);
    }
    // Row i's sums: row i - 1's, plus the row entering the window, minus the one leaving.
    auto slide_to = [&](std::ptrdiff_t i) {
        const std::ptrdiff_t in = reflect(i + g.radius, g.height);
        const std::ptrdiff_t out = reflect(i - g.radius - 1, g.height);
        slide_row(column_sums, xs + in * row, ys + in * row, xs + out * row, ys + out * row, row);
    };
    for (std::ptrdiff_t i = 1; i < first; ++i) slide_to(i);
    const ColumnSums means = {lines[kX] + g.radius * channels, lines[kY] + g.radius * channels,
                              lines[kXX] + g.radius * channels, lines[kYY] + g.radius * channels,
                              lines[kXY] + g.radius * channels};
    for (std::ptrdiff_t i = first; i < last; ++i) {
        if (i == 0) {
            for (int q = 0; q < kQuantities; ++q) {
                divide(sums[q], lines[q] + g.radius * channels, size, row);
            }
        } else {
            const std::ptrdiff_t in = reflect(i + g.radius, g.height);
            const std::ptrdiff_t out = reflect(i - g.radius - 1, g.height);
            slide_row_to_means(column_sums, means, xs + in * row, ys + in * row, xs + out * row,
                               ys + out * row, size, row);
        }
        for (int q = 0; q < kQuantities; ++q) {
            double* const middle = lines[q] + g.radius * channels;
            // Mirror radius pixels at each end (radius < width, checked by the caller).
            for (std::ptrdiff_t p = 0; p < g.radius; ++p) {
                for (std::ptrdiff_t c = 0; c < channels; ++c) {
                    lines[q][(g.radius - 1 - p) * channels + c] = middle[p * channels + c];
                    middle[(g.width + p) * channels + c] = middle[(g.width - 1 - p) * channels + c];
                }
            }
        }
        horizontal_sums(lines, filtered, g.width, channels, g.win);
        similarity_row(filtered, constants, size, map + i * row, row);
    }
}

// Bands worth a thread of their own: starting and joining a thread costs about
// as much as computing a few hundred thousand values, so a 256 x 256 colour
// image stays on the calling thread.
int band_count(const Geometry& g, int threads) {
    constexpr std::ptrdiff_t kValuesPerBand = 512 * 1024;
    constexpr std::ptrdiff_t kMaxBands = 8;
    const std::ptrdiff_t cores =
        threads > 0 ? threads : std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency());
    const std::ptrdiff_t wanted = threads > 0 ? threads : (g.height * g.row) / kValuesPerBand;
    return static_cast<int>(
        std::clamp<std::ptrdiff_t>(std::min({wanted, cores, kMaxBands, g.height}), 1, kMaxBands));
}

Status check(const Image& x, const Image& y, const Options& options) {
    if (x.height != y.height || x.width != y.width || x.channels != y.channels) {
        return Status::shape_mismatch;
    }
    if (x.height < 0 || x.width < 0 || x.channels < 0) return Status::shape_mismatch;
    // Every buffer is a small multiple of H * W * C doubles (and of a row group).
    std::ptrdiff_t values = 0;
    constexpr std::ptrdiff_t kLimit = PTRDIFF_MAX / 64;
    if (__builtin_mul_overflow(x.height, x.width, &values) ||
        __builtin_mul_overflow(values, x.channels, &values) || values > kLimit ||
        x.width > kLimit / 64 || x.channels > kLimit / 64) {
        return Status::no_memory;
    }
    if (options.win_size > x.height || options.win_size > x.width) return Status::window_too_large;
    if (options.win_size < 1 || options.win_size % 2 != 1) return Status::window_even;
    if (options.win_size == 1 && options.use_sample_covariance) return Status::window_even;
    return Status::ok;
}

}  // namespace

const char* status_message(Status status) {
    switch (status) {
        case Status::ok:
            return "ok";
        case Status::shape_mismatch:
            return "Input images must have the same dimensions.";
        case Status::window_even:
            return "Window size must be odd (and at least 3 with sample covariance).";
        case Status::window_too_large:
            return "win_size exceeds image extent.";
        case Status::no_memory:
            return "out of memory";
    }
    return "unknown status";
}

Status mean_ssim(const Image& x, const Image& y, const Options& options, double* score,
                 double* map) {
    const Status status = check(x, y, options);
    if (status != Status::ok) return status;

    Geometry g;
    g.height = x.height;
    g.width = x.width;
    g.channels = x.channels;
    g.win = options.win_size;
    g.radius = options.win_size / 2;
    g.row = g.width * g.channels;
    g.line = (g.width + 2 * g.radius) * g.channels;
    const int bands = band_count(g, options.threads);
    const std::ptrdiff_t values = g.height * g.row;

    // One block: both images as float64, the map unless the caller gives one,
    // each band's scratch rows, and the reduction buffer.
    const std::ptrdiff_t doubles = (map == nullptr ? 3 : 2) * values +
                                   bands * band_scratch_doubles(g) + kNumpyBufferSize + g.channels;
    std::unique_ptr<double[]> block(new (std::nothrow) double[static_cast<std::size_t>(doubles)]);
    if (!block) return Status::no_memory;
    double* next = block.get();
    auto take = [&next](std::ptrdiff_t n) {
        double* taken = next;
        next += n;
        return taken;
    };
    double* const xs = take(values);
    double* const ys = take(values);
    if (map == nullptr) map = take(values);
    double* const reduction = take(kNumpyBufferSize);
    double* const channel_scores = take(g.channels);

    load(x, xs);
    load(y, ys);

    const double np = static_cast<double>(g.win * g.win);
    const Constants constants = {
        options.use_sample_covariance ? np / (np - 1.0) : 1.0,
        squared_as_python(options.k1 * options.data_range),
        squared_as_python(options.k2 * options.data_range),
    };

    // Band 0 runs here; the others on threads of their own, or here as well
    // when a thread cannot be had.
    std::vector<std::thread> workers;
    for (int b = bands - 1; b >= 0; --b) {
        const std::ptrdiff_t first = g.height * b / bands;
        const std::ptrdiff_t last = g.height * (b + 1) / bands;
        double* const scratch = take(band_scratch_doubles(g));
        auto work = [&, first, last, scratch] {
            similarity_band(g, constants, xs, ys, map, first, last, scratch);
        };
        if (b == 0) {
            work();
            break;
        }
        try {
            workers.emplace_back(work);
        } catch (...) {
            work();
        }
    }
    for (std::thread& worker : workers) worker.join();

    const std::ptrdiff_t pad = (g.win - 1) / 2;
    if (g.channels == 1) {
        *score = interior_mean(map, g.height, g.width, 1, 0, pad, reduction);
        return Status::ok;
    }
    // The channel means are reduced the way NumPy's mean of a short array is.
    for (std::ptrdiff_t c = 0; c < g.channels; ++c) {
        channel_scores[c] = interior_mean(map, g.height, g.width, g.channels, c, pad, reduction);
    }
    *score = (0.0 + pairwise_sum(channel_scores, g.channels)) / static_cast<double>(g.channels);
    return Status::ok;
}

}  // namespace ssim
