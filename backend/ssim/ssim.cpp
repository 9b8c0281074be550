// The window filter follows SciPy's uniform_filter1d exactly: each line is
// mirrored at both ends, the first window is summed from 0.0 value by value,
// then every step adds (entering - leaving) to that running sum, and each output
// is the running sum divided by the window size. Axis 0 runs first, so output
// row i comes from the running column sums after row i, and rows are produced
// one at a time with the second (horizontal) pass and the similarity formula
// right behind. Input rows are converted to float64 as they enter the window,
// so only a few rows of state are kept.
//
// The rows are cut into bands that the worker pool shares out. When both
// images are 8-bit every running sum is an exact integer (or a sum of exact
// quotients far from the range limits), so a band may start its sums afresh
// and the window means may be taken by the exact quotient instead of the
// divider; float64 images replay the sums from row 0 and use the divider.
#include "backend/ssim/ssim.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "backend/ssim/numpy_sum.h"
#include "backend/ssim/quotient.h"
#include "backend/ssim/worker_pool.h"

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

// Row r of the image as C-contiguous float64: W * C values.
template <typename T>
void load_as(const Image& image, std::ptrdiff_t r, double* out) {
    const char* const row = static_cast<const char*>(image.data) + r * image.row_stride;
    const std::ptrdiff_t item = sizeof(T);
    if (image.channel_stride == item && image.column_stride == item * image.channels) {
        load_row<T>(row, out, image.width * image.channels);
        return;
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

void load(const Image& image, std::ptrdiff_t r, double* out) {
    if (image.element == Element::uint8) {
        load_as<std::uint8_t>(image, r, out);
    } else {
        load_as<double>(image, r, out);
    }
}

// The rows of one image inside a band's vertical window, as float64: window
// position t (a row index before mirroring) is converted when it enters and
// kept until it has left, in slot t mod (win + 1).
class RowRing {
  public:
    RowRing(const Image& image, double* slots, std::ptrdiff_t win, std::ptrdiff_t row)
        : image_(image), slots_(slots), count_(win + 1), row_(row) {}

    const double* enter(std::ptrdiff_t t) {
        double* const slot = at(t);
        load(image_, reflect(t, image_.height), slot);
        return slot;
    }

    double* at(std::ptrdiff_t t) const {
        std::ptrdiff_t k = t % count_;
        if (k < 0) k += count_;
        return slots_ + k * row_;
    }

  private:
    const Image& image_;
    double* slots_;
    std::ptrdiff_t count_;
    std::ptrdiff_t row_;
};

// A window sum divided by the window size: by the divider, or, where the
// caller has made sure the sums are in range, by the exact quotient.
struct WindowSize {
    double size;
    double inverse;
};

template <bool kExact>
inline double window_mean(double sum, WindowSize w) {
    return kExact ? quotient(sum, w.size, w.inverse) : sum / w.size;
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
template <bool kExact>
TARVEX_SSIM_VECTOR_CLONES void slide_row_to_means(const ColumnSums& sums, const ColumnSums& means,
                                                  const double* __restrict x_in,
                                                  const double* __restrict y_in,
                                                  const double* __restrict x_out,
                                                  const double* __restrict y_out, WindowSize size,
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
        mx[k] = window_mean<kExact>(nx, size);
        my[k] = window_mean<kExact>(ny, size);
        mxx[k] = window_mean<kExact>(nxx, size);
        myy[k] = window_mean<kExact>(nyy, size);
        mxy[k] = window_mean<kExact>(nxy, size);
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

// to[k] = from[k] / size: the window mean, one quotient per value.
template <bool kExact>
TARVEX_SSIM_VECTOR_CLONES void divide(const double* __restrict from, double* __restrict to,
                                      WindowSize size, std::ptrdiff_t n) {
    for (std::ptrdiff_t k = 0; k < n; ++k) to[k] = window_mean<kExact>(from[k], size);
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
template <bool kExact>
TARVEX_SSIM_VECTOR_CLONES void similarity_row(const double* const u[kQuantities], Constants k,
                                              WindowSize size, double* __restrict s,
                                              std::ptrdiff_t n) {
    const double* __restrict mx = u[kX];
    const double* __restrict my = u[kY];
    const double* __restrict mxx = u[kXX];
    const double* __restrict myy = u[kYY];
    const double* __restrict mxy = u[kXY];
    TARVEX_SSIM_ROWS_APART
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double ux = window_mean<kExact>(mx[i], size);
        const double uy = window_mean<kExact>(my[i], size);
        const double uxx = window_mean<kExact>(mxx[i], size);
        const double uyy = window_mean<kExact>(myy[i], size);
        const double uxy = window_mean<kExact>(mxy[i], size);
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

// NumPy's mean of a channel's interior, given as one run in row order: the
// values go through a buffer of NumPy's reduction size, each buffer-full is
// summed pairwise, the sums are added in order to a total that starts at 0.0,
// and the total is divided by the count.
double interior_mean(const double* values, std::ptrdiff_t count) {
    double total = 0.0;
    for (std::ptrdiff_t k = 0; k < count; k += kNumpyBufferSize) {
        total += pairwise_sum(values + k, std::min(kNumpyBufferSize, count - k));
    }
    return total / static_cast<double>(count);
}

// Everything one band of rows needs besides the shared input and map.
struct Geometry {
    std::ptrdiff_t height;
    std::ptrdiff_t width;
    std::ptrdiff_t channels;
    std::ptrdiff_t win;
    std::ptrdiff_t radius;
    std::ptrdiff_t row;       // values in one row: width * channels
    std::ptrdiff_t line;      // values in one mirrored row: (width + 2 * radius) * channels
    std::ptrdiff_t inner;     // interior values of one channel's row: width - 2 * radius
    std::ptrdiff_t interior;  // interior values of one channel: inner * (height - 2 * radius)
};

constexpr std::ptrdiff_t band_scratch_doubles(const Geometry& g) {
    return kQuantities * (2 * g.row + g.line) + g.row + 2 * (g.win + 1) * g.row;
}

// One call's shared state: every band reads it, and writes only its own rows
// of the map and of the interior planes.
struct Job {
    Geometry g;
    Constants constants;
    WindowSize size;
    const Image* x;
    const Image* y;
    double* map;     // the whole map, or null when the caller wants none
    double* planes;  // each channel's interior in row order, one after the other
    // band_scratch_doubles per slot: a band takes a free slot while it runs,
    // and no more bands run at once than there are threads.
    double* scratch;
    std::atomic<bool>* slot_taken;
    int slots;
    double* channel_scores;
    int bands;
    // Both images 8-bit: sums are exact, means come from the exact quotient.
    bool exact;
};

// Map rows [first, last) of one band. Float64 sums are brought to row `first`
// by the very additions a single pass from row 0 makes; exact integer sums may
// start there afresh. Either way every band yields the bits a single pass would.
template <bool kExact>
void similarity_band(const Job& job, std::ptrdiff_t first, std::ptrdiff_t last, double* scratch) {
    const Geometry& g = job.g;
    double* sums[kQuantities];
    double* lines[kQuantities];
    double* filtered[kQuantities];
    for (int q = 0; q < kQuantities; ++q) {
        sums[q] = scratch;
        lines[q] = scratch + g.row;
        filtered[q] = scratch + g.row + g.line;
        scratch += 2 * g.row + g.line;
    }
    double* const own_row = scratch;
    scratch += g.row;
    RowRing xs(*job.x, scratch, g.win, g.row);
    RowRing ys(*job.y, scratch + (g.win + 1) * g.row, g.win, g.row);
    const ColumnSums column_sums = {sums[kX], sums[kY], sums[kXX], sums[kYY], sums[kXY]};
    const std::ptrdiff_t row = g.row;
    const std::ptrdiff_t channels = g.channels;
    const std::ptrdiff_t start = kExact ? first : 0;

    for (int q = 0; q < kQuantities; ++q) {
        for (std::ptrdiff_t k = 0; k < row; ++k) sums[q][k] = 0.0;
    }
    for (std::ptrdiff_t t = start - g.radius; t <= start + g.radius; ++t) {
        add_row(column_sums, xs.enter(t), ys.enter(t), row);
    }
    // Row i's sums: row i - 1's, plus the row entering the window, minus the one leaving.
    for (std::ptrdiff_t i = start + 1; i < first; ++i) {
        const std::ptrdiff_t in = i + g.radius;
        const std::ptrdiff_t out = i - g.radius - 1;
        slide_row(column_sums, xs.enter(in), ys.enter(in), xs.at(out), ys.at(out), row);
    }
    const ColumnSums means = {lines[kX] + g.radius * channels, lines[kY] + g.radius * channels,
                              lines[kXX] + g.radius * channels, lines[kYY] + g.radius * channels,
                              lines[kXY] + g.radius * channels};
    const std::ptrdiff_t pad = g.radius;
    for (std::ptrdiff_t i = first; i < last; ++i) {
        if (i == start) {
            for (int q = 0; q < kQuantities; ++q) {
                divide<kExact>(sums[q], lines[q] + g.radius * channels, job.size, row);
            }
        } else {
            const std::ptrdiff_t in = i + g.radius;
            const std::ptrdiff_t out = i - g.radius - 1;
            slide_row_to_means<kExact>(column_sums, means, xs.enter(in), ys.enter(in), xs.at(out),
                                       ys.at(out), job.size, row);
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
        double* const similarity = job.map != nullptr ? job.map + i * row : own_row;
        similarity_row<kExact>(filtered, job.constants, job.size, similarity, row);
        // The interior, channel by channel, while the row is at hand.
        if (i < pad || i >= g.height - pad) continue;
        for (std::ptrdiff_t c = 0; c < channels; ++c) {
            double* __restrict plane = job.planes + c * g.interior + (i - pad) * g.inner;
            const double* __restrict value = similarity + pad * channels + c;
            for (std::ptrdiff_t j = 0; j < g.inner; ++j) plane[j] = value[j * channels];
        }
    }
}

// Task k takes the channels k, k + tasks, k + 2 * tasks, ...
constexpr std::ptrdiff_t kMaxChannelTasks = 64;

std::ptrdiff_t channel_tasks(const Geometry& g) {
    return std::min(g.channels, kMaxChannelTasks);
}

void channel_mean_task(void* context, int task) {
    const Job& job = *static_cast<const Job*>(context);
    for (std::ptrdiff_t c = task; c < job.g.channels; c += channel_tasks(job.g)) {
        job.channel_scores[c] = interior_mean(job.planes + c * job.g.interior, job.g.interior);
    }
}

void similarity_task(void* context, int band) {
    // A copy: the hot loops then read no line of the caller's stack.
    const Job job = *static_cast<const Job*>(context);
    const std::ptrdiff_t first = job.g.height * band / job.bands;
    const std::ptrdiff_t last = job.g.height * (band + 1) / job.bands;
    int slot = 0;
    while (job.slot_taken[slot].exchange(true, std::memory_order_acquire)) {
        slot = (slot + 1) % job.slots;
    }
    double* const scratch = job.scratch + slot * band_scratch_doubles(job.g);
    if (job.exact) {
        similarity_band<true>(job, first, last, scratch);
    } else {
        similarity_band<false>(job, first, last, scratch);
    }
    job.slot_taken[slot].store(false, std::memory_order_release);
}

// Below this many values (height x width x channels) a call runs on its
// caller's thread alone: waking workers, or starting them, would cost more
// than they save, and many small calls at once are better spread over the
// CPUs by their callers. See bench/ssim-threads for the measurement.
constexpr std::ptrdiff_t kValuesToShare = 1024 * 1024;
// Threads one call uses at most, and bands it cuts its rows into at most.
constexpr int kMaxThreads = 64;
constexpr std::ptrdiff_t kMaxBands = 64;
// Rows a thread should have at least, so that the rows each band reads twice
// (its window's overlap with the band above) stay a small share.
constexpr std::ptrdiff_t kRowsPerThread = 32;

// Threads to share one call's bands: the caller and threads - 1 workers.
int thread_count(const Geometry& g, int requested) {
    if (requested > 0) return std::min(requested, kMaxThreads);
    if (g.height * g.row < kValuesToShare) return 1;
    const std::ptrdiff_t by_rows = std::max<std::ptrdiff_t>(1, g.height / kRowsPerThread);
    return static_cast<int>(std::min<std::ptrdiff_t>({usable_cpus(), by_rows, kMaxThreads}));
}

// Bands to cut the rows into. Exact sums start afresh in every band, so they
// get twice as many bands as threads and a thread that starts late takes
// whatever is left; float64 bands replay the sums of the rows above them, so
// they get one a thread.
int band_count(const Geometry& g, int threads, bool requested, bool exact) {
    std::ptrdiff_t wanted = threads;
    if (!requested && threads > 1) {
        wanted = threads * (exact ? 2 : 1);
        // Each band holds win + 1 rows of both images: large windows get fewer.
        wanted = std::min<std::ptrdiff_t>(wanted, std::max<std::ptrdiff_t>(1, g.height / g.win));
    }
    return static_cast<int>(std::clamp<std::ptrdiff_t>(std::min(wanted, g.height), 1, kMaxBands));
}

Geometry geometry(std::ptrdiff_t height, std::ptrdiff_t width, std::ptrdiff_t channels,
                  std::ptrdiff_t win) {
    Geometry g;
    g.height = height;
    g.width = width;
    g.channels = channels;
    g.win = win;
    g.radius = win / 2;
    g.row = width * channels;
    g.line = (width + 2 * g.radius) * channels;
    g.inner = width - 2 * g.radius;
    g.interior = g.inner * (height - 2 * g.radius);
    return g;
}

// Bands that may run at once, each in a scratch slot of its own.
int scratch_slots(int bands, int threads) {
    return std::min(bands, threads);
}

// Doubles a call needs besides the caller's map: the interior planes, the
// bands' scratch slots and the channel means.
std::ptrdiff_t workspace_doubles(const Geometry& g, int bands, int threads) {
    return g.channels * g.interior + scratch_slots(bands, threads) * band_scratch_doubles(g) +
           g.channels;
}

// Working memory kept from one call to the next (up to a size), so that calls
// after the first find their pages mapped instead of faulting in fresh ones.
struct Workspace {
    std::ptrdiff_t size = 0;
    std::unique_ptr<double[]> data;
};

constexpr std::ptrdiff_t kLargestKeptWorkspace = 2 * 1024 * 1024;  // doubles: 16 MiB

std::atomic<Workspace*> g_kept_workspace{nullptr};

// Gives a workspace back to be kept, or frees it when it is too large.
struct KeepWorkspace {
    void operator()(Workspace* workspace) const {
        if (workspace->size > kLargestKeptWorkspace) {
            delete workspace;
            return;
        }
        delete g_kept_workspace.exchange(workspace);
    }
};

using WorkspacePointer = std::unique_ptr<Workspace, KeepWorkspace>;

// A workspace of at least `size` doubles: the kept one when it is large enough.
WorkspacePointer take_workspace(std::ptrdiff_t size) {
    std::unique_ptr<Workspace> kept(g_kept_workspace.exchange(nullptr));
    if (kept != nullptr && kept->size >= size) return WorkspacePointer(kept.release());
    kept.reset();
    std::unique_ptr<Workspace> fresh(new (std::nothrow) Workspace);
    if (fresh == nullptr) return nullptr;
    fresh->data.reset(new (std::nothrow) double[static_cast<std::size_t>(size)]);
    if (fresh->data == nullptr) return nullptr;
    fresh->size = size;
    return WorkspacePointer(fresh.release());
}

Status check(const Image& x, const Image& y, const Options& options) {
    if (x.height != y.height || x.width != y.width || x.channels != y.channels) {
        return Status::shape_mismatch;
    }
    if (x.height < 0 || x.width < 0 || x.channels < 0) return Status::shape_mismatch;
    // Every buffer is a small multiple of H * W * C doubles (a band's rows at
    // most 2 * 64 times that, with 64 bands).
    std::ptrdiff_t values = 0;
    constexpr std::ptrdiff_t kLimit = PTRDIFF_MAX / 1024;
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

    Job job;
    job.g = geometry(x.height, x.width, x.channels, options.win_size);
    const Geometry& g = job.g;
    const double size = static_cast<double>(g.win);
    job.size = {size, 1.0 / size};
    job.exact =
        x.element == Element::uint8 && y.element == Element::uint8 && size < kLargestExactDivisor;
    const RunningKernel running;
    const int threads = thread_count(g, options.threads);
    job.bands = band_count(g, threads, options.threads > 0, job.exact);

    const WorkspacePointer workspace = take_workspace(workspace_doubles(g, job.bands, threads));
    if (workspace == nullptr) return Status::no_memory;
    double* next = workspace->data.get();
    auto take = [&next](std::ptrdiff_t n) {
        double* taken = next;
        next += n;
        return taken;
    };
    job.x = &x;
    job.y = &y;
    job.map = map;
    job.planes = take(g.channels * g.interior);
    job.slots = scratch_slots(job.bands, threads);
    job.scratch = take(job.slots * band_scratch_doubles(g));
    std::atomic<bool> slot_taken[kMaxThreads] = {};
    job.slot_taken = slot_taken;
    job.channel_scores = take(g.channels);

    const double np = static_cast<double>(g.win * g.win);
    job.constants = {
        options.use_sample_covariance ? np / (np - 1.0) : 1.0,
        squared_as_python(options.k1 * options.data_range),
        squared_as_python(options.k2 * options.data_range),
    };

    run_tasks(similarity_task, &job, job.bands, threads - 1);
    run_tasks(channel_mean_task, &job, static_cast<int>(channel_tasks(g)), threads - 1);

    if (g.channels == 1) {
        *score = job.channel_scores[0];
        return Status::ok;
    }
    // The channel means are reduced the way NumPy's mean of a short array is.
    *score = (0.0 + pairwise_sum(job.channel_scores, g.channels)) / static_cast<double>(g.channels);
    return Status::ok;
}

}  // namespace ssim
