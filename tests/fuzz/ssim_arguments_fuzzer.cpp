// The SSIM kernel's entry with fuzzed arguments: extents (empty ones too),
// channel counts, element types, memory layouts (interleaved, planar,
// transposed, padded, reversed axes), window sizes, constants, thread counts,
// with and without a map. Checked against the kernel's contract:
//  - the status is the one its rules give, and a refusal touches neither the
//    score nor the map;
//  - a strided view scores to the same bits as a compact copy of it, whatever
//    the thread count and whether the AVX2 or the portable code runs, and the
//    map is written everywhere;
//  - an 8-bit image scores exactly 1 against itself, and any pair of 8-bit
//    images lands in [-1, 1] when the constants are not vanishingly small.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/ssim/ssim.h"
#include "tests/fuzz/fuzz_environment.h"

namespace {

// A map value no arithmetic produces (a signalling NaN): what remains of it
// after a call was never written.
constexpr std::uint64_t kUnwritten = 0x7ff4deadbeef0001ULL;

struct Shape {
    std::ptrdiff_t height, width, channels;
};

// An image in storage of its own, with strides for some layout of its axes.
struct StridedImage {
    std::vector<unsigned char> storage;
    ssim::Image image;
};

std::ptrdiff_t item_size(ssim::Element element) {
    return element == ssim::Element::uint8 ? 1 : 8;
}

// Lays out `shape` with the axes nested in a fuzzed order, each with a fuzzed
// gap after it and possibly running backwards, and fills it with fuzzed values.
StridedImage strided_image(FuzzedDataProvider& fuzz, const Shape& shape, ssim::Element element,
                           bool small_values) {
    const std::ptrdiff_t extents[3] = {shape.height, shape.width, shape.channels};
    int order[3] = {0, 1, 2};  // innermost first
    for (int k = fuzz.ConsumeIntegralInRange(0, 5); k > 0; --k)
        std::next_permutation(order, order + 3);
    std::ptrdiff_t strides[3];
    std::ptrdiff_t span = item_size(element);
    for (int axis : order) {
        strides[axis] = span;
        span *= std::max<std::ptrdiff_t>(extents[axis], 1);
        span += item_size(element) * fuzz.ConsumeIntegralInRange(0, 3);
    }
    StridedImage out;
    out.storage.assign(static_cast<std::size_t>(span), 0);
    std::ptrdiff_t offset = 0;
    for (int axis = 0; axis < 3; ++axis) {
        if (extents[axis] > 1 && fuzz.ConsumeBool()) {
            offset += (extents[axis] - 1) * strides[axis];
            strides[axis] = -strides[axis];
        }
    }
    out.image.data = out.storage.data() + offset;
    out.image.element = element;
    out.image.height = shape.height;
    out.image.width = shape.width;
    out.image.channels = shape.channels;
    out.image.row_stride = strides[0];
    out.image.column_stride = strides[1];
    out.image.channel_stride = strides[2];

    const std::vector<unsigned char> bytes = fuzz.ConsumeBytes<unsigned char>(
        static_cast<std::size_t>(shape.height * shape.width * shape.channels) *
        static_cast<std::size_t>(item_size(element)));
    std::size_t next = 0;
    auto byte = [&] { return bytes.empty() ? 0 : bytes[next++ % bytes.size()]; };
    unsigned char* const origin = out.storage.data() + offset;
    for (std::ptrdiff_t i = 0; i < shape.height; ++i)
        for (std::ptrdiff_t j = 0; j < shape.width; ++j)
            for (std::ptrdiff_t c = 0; c < shape.channels; ++c) {
                unsigned char* at = origin + i * strides[0] + j * strides[1] + c * strides[2];
                if (element == ssim::Element::uint8) {
                    *at = byte();
                } else if (small_values) {
                    const double value = (byte() - 128) / 64.0;
                    std::memcpy(at, &value, sizeof value);
                } else {
                    for (int b = 0; b < 8; ++b) at[b] = byte();
                }
            }
    return out;
}

// The same pixels, channel-interleaved and C-contiguous.
StridedImage compact_copy(const ssim::Image& from) {
    const std::ptrdiff_t item = item_size(from.element);
    StridedImage out;
    out.storage.resize(static_cast<std::size_t>(
        std::max<std::ptrdiff_t>(from.height * from.width * from.channels * item, 1)));
    unsigned char* to = out.storage.data();
    const auto* base = static_cast<const unsigned char*>(from.data);
    for (std::ptrdiff_t i = 0; i < from.height; ++i)
        for (std::ptrdiff_t j = 0; j < from.width; ++j)
            for (std::ptrdiff_t c = 0; c < from.channels; ++c, to += item)
                std::memcpy(
                    to,
                    base + i * from.row_stride + j * from.column_stride + c * from.channel_stride,
                    static_cast<std::size_t>(item));
    out.image = from;
    out.image.data = out.storage.data();
    out.image.channel_stride = item;
    out.image.column_stride = item * from.channels;
    out.image.row_stride = item * from.channels * from.width;
    return out;
}

double pick_real(FuzzedDataProvider& fuzz, double usual) {
    switch (fuzz.ConsumeIntegralInRange(0, 7)) {
        case 0:
            return 0.0;
        case 1:
            return -usual;
        case 2:
            return std::nan("");
        case 3:
            return HUGE_VAL;
        case 4:
            return fuzz.ConsumeFloatingPoint<double>();
        case 5:
            return fuzz.ConsumeFloatingPointInRange<double>(0.0, 1000.0);
        default:
            return usual;
    }
}

ssim::Status expected_status(const Shape& x, const Shape& y, const ssim::Options& options) {
    if (x.height != y.height || x.width != y.width || x.channels != y.channels)
        return ssim::Status::shape_mismatch;
    if (options.win_size > x.height || options.win_size > x.width)
        return ssim::Status::window_too_large;
    if (options.win_size < 1 || options.win_size % 2 == 0) return ssim::Status::window_even;
    if (options.win_size == 1 && options.use_sample_covariance) return ssim::Status::window_even;
    return ssim::Status::ok;
}

std::uint64_t bits(double value) {
    std::uint64_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// Equal bits, or both NaN (whose sign and payload IEEE leaves open).
bool same_value(double a, double b) {
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

struct Result {
    ssim::Status status;
    double score;
    std::vector<double> map;
};

Result run(const ssim::Image& x, const ssim::Image& y, ssim::Options options, int threads,
           bool with_map) {
    options.threads = threads;
    Result out;
    double unwritten;
    std::memcpy(&unwritten, &kUnwritten, sizeof unwritten);
    out.score = unwritten;
    if (with_map)
        out.map.assign(static_cast<std::size_t>(x.height * x.width * x.channels), unwritten);
    out.status = ssim::mean_ssim(x, y, options, &out.score, with_map ? out.map.data() : nullptr);
    return out;
}

bool same_result(const Result& a, const Result& b) {
    if (a.status != b.status || !same_value(a.score, b.score) || a.map.size() != b.map.size())
        return false;
    for (std::size_t k = 0; k < a.map.size(); ++k)
        if (!same_value(a.map[k], b.map[k])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    const ssim::Element element =
        fuzz.ConsumeBool() ? ssim::Element::uint8 : ssim::Element::float64;
    const bool small_values = fuzz.ConsumeBool();
    Shape x_shape;
    x_shape.height = fuzz.ConsumeIntegralInRange(0, 24);
    x_shape.width = fuzz.ConsumeIntegralInRange(0, 24);
    x_shape.channels = fuzz.ConsumeIntegralInRange(0, 5);
    Shape y_shape = x_shape;
    if (fuzz.ConsumeIntegralInRange(0, 7) == 0) {
        y_shape.height += fuzz.ConsumeIntegralInRange(-1, 1);
        y_shape.width += fuzz.ConsumeIntegralInRange(-1, 1);
        y_shape.channels += fuzz.ConsumeIntegralInRange(-1, 1);
        y_shape.height = std::max<std::ptrdiff_t>(y_shape.height, 0);
        y_shape.width = std::max<std::ptrdiff_t>(y_shape.width, 0);
        y_shape.channels = std::max<std::ptrdiff_t>(y_shape.channels, 0);
    }
    ssim::Options options;
    options.win_size = fuzz.ConsumeBool() ? 7 : fuzz.ConsumeIntegralInRange(-3, 27);
    options.use_sample_covariance = fuzz.ConsumeIntegralInRange(0, 3) != 0;
    options.data_range = pick_real(fuzz, 255.0);
    options.k1 = pick_real(fuzz, 0.01);
    options.k2 = pick_real(fuzz, 0.03);
    const int threads = fuzz.ConsumeIntegralInRange(0, 4);
    const bool with_map = fuzz.ConsumeBool();
    const StridedImage x = strided_image(fuzz, x_shape, element, small_values);
    const StridedImage y = strided_image(fuzz, y_shape, element, small_values);

    const Result strided = run(x.image, y.image, options, threads, with_map);
    if (strided.status != expected_status(x_shape, y_shape, options))
        fuzz::fail("unexpected status");
    if (strided.status != ssim::Status::ok) {
        if (bits(strided.score) != kUnwritten) fuzz::fail("a refusal wrote the score");
        for (double value : strided.map)
            if (bits(value) != kUnwritten) fuzz::fail("a refusal wrote the map");
        return 0;
    }
    for (double value : strided.map)
        if (bits(value) == kUnwritten) fuzz::fail("part of the map was not written");

    const StridedImage x_compact = compact_copy(x.image);
    const StridedImage y_compact = compact_copy(y.image);
    if (!same_result(strided, run(x_compact.image, y_compact.image, options, 1, with_map)))
        fuzz::fail("the layout or the thread count changed the result");
    ssim::Options portable = options;
    portable.portable_code = true;
    if (!same_result(strided, run(x_compact.image, y_compact.image, portable, threads, with_map)))
        fuzz::fail("the code for CPUs without AVX2 changed the result");

    if (element != ssim::Element::uint8 || x_shape.channels == 0) return 0;
    const double c1 = options.k1 * options.data_range;
    const double c2 = options.k2 * options.data_range;
    if (!(c1 >= 1.0 && c2 >= 1.0 && c1 < 1e100 && c2 < 1e100)) return 0;
    if (!(strided.score >= -1.0 - 1e-9 && strided.score <= 1.0 + 1e-9))
        fuzz::fail("score outside [-1, 1]");
    if (run(x.image, x.image, options, threads, false).score != 1.0)
        fuzz::fail("an image is not identical to itself");
    return 0;
}
