// Properties of the kernel that hold bit for bit; agreement with scikit-image
// itself is checked by the Python accuracy tests against the real library.
#include "backend/ssim/ssim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "backend/ssim/float_text.h"
#include "backend/ssim/numpy_sum.h"

namespace {

struct Pixels {
    std::ptrdiff_t height, width, channels;
    std::vector<std::uint8_t> values;  // H x W x C, interleaved

    ssim::Image image() const {
        ssim::Image image;
        image.data = values.data();
        image.height = height;
        image.width = width;
        image.channels = channels;
        image.channel_stride = 1;
        image.column_stride = channels;
        image.row_stride = width * channels;
        return image;
    }

    // One channel as an image of its own (a strided view, nothing copied).
    ssim::Image channel(std::ptrdiff_t c) const {
        ssim::Image image = this->image();
        image.data = values.data() + c;
        image.channels = 1;
        return image;
    }
};

// A smooth picture with noise, so windows see both structure and texture.
Pixels picture(std::ptrdiff_t height, std::ptrdiff_t width, std::ptrdiff_t channels,
               unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-40, 40);
    Pixels p{height, width, channels, {}};
    for (std::ptrdiff_t i = 0; i < height; ++i) {
        for (std::ptrdiff_t j = 0; j < width; ++j) {
            for (std::ptrdiff_t c = 0; c < channels; ++c) {
                const int base =
                    static_cast<int>(127 + 100 * std::sin(0.05 * (i + 2 * j + 30 * c)));
                p.values.push_back(
                    static_cast<std::uint8_t>(std::clamp(base + noise(random), 0, 255)));
            }
        }
    }
    return p;
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Result {
    ssim::Status status;
    double score;
    std::vector<double> map;
};

Result run(const ssim::Image& x, const ssim::Image& y, const ssim::Options& options = {}) {
    Result r{ssim::Status::ok, 0.0,
             std::vector<double>(static_cast<std::size_t>(x.height * x.width * x.channels))};
    r.status = ssim::mean_ssim(x, y, options, &r.score, r.map.data());
    return r;
}

void expect_same(const Result& a, const Result& b) {
    ASSERT_EQ(a.status, ssim::Status::ok);
    ASSERT_EQ(b.status, ssim::Status::ok);
    EXPECT_TRUE(same_bits(a.score, b.score)) << a.score << " vs " << b.score;
    ASSERT_EQ(a.map.size(), b.map.size());
    EXPECT_EQ(0, std::memcmp(a.map.data(), b.map.data(), a.map.size() * sizeof(double)));
}

TEST(MeanSsim, IdenticalImagesScoreExactlyOne) {
    for (const std::ptrdiff_t channels : {1, 3}) {
        const Pixels p = picture(40, 33, channels, 1);
        const Result r = run(p.image(), p.image());
        ASSERT_EQ(r.status, ssim::Status::ok);
        EXPECT_EQ(r.score, 1.0);
        for (const double s : r.map) ASSERT_EQ(s, 1.0);
    }
}

TEST(MeanSsim, SymmetricToTheBit) {
    const Pixels a = picture(64, 48, 3, 2);
    const Pixels b = picture(64, 48, 3, 3);
    expect_same(run(a.image(), b.image()), run(b.image(), a.image()));
}

TEST(MeanSsim, ThreadCountDoesNotChangeTheBits) {
    const Pixels a = picture(97, 61, 3, 4);
    const Pixels b = picture(97, 61, 3, 5);
    ssim::Options one;
    one.threads = 1;
    const Result reference = run(a.image(), b.image(), one);
    for (const int threads : {2, 3, 7, 16}) {
        SCOPED_TRACE(threads);
        ssim::Options options;
        options.threads = threads;
        expect_same(reference, run(a.image(), b.image(), options));
    }
}

// Each channel's map is the map of that channel alone, and the score is the
// channel scores' mean taken the way NumPy takes it; this holds for the fused
// channel counts (1, 3, 4) and for the others alike.
TEST(MeanSsim, ChannelsAreIndependentAndAveraged) {
    for (const std::ptrdiff_t channels : {2, 3, 4, 5}) {
        SCOPED_TRACE(channels);
        const Pixels a = picture(30, 26, channels, 6);
        const Pixels b = picture(30, 26, channels, 7);
        const Result whole = run(a.image(), b.image());
        ASSERT_EQ(whole.status, ssim::Status::ok);
        std::vector<double> scores;
        for (std::ptrdiff_t c = 0; c < channels; ++c) {
            const Result one = run(a.channel(c), b.channel(c));
            ASSERT_EQ(one.status, ssim::Status::ok);
            scores.push_back(one.score);
            for (std::size_t k = 0; k < one.map.size(); ++k) {
                ASSERT_TRUE(same_bits(one.map[k], whole.map[k * channels + c])) << k;
            }
        }
        const double mean = (0.0 + ssim::pairwise_sum(scores.data(), channels)) / channels;
        EXPECT_TRUE(same_bits(whole.score, mean));
    }
}

// The same pixels as uint8 interleaved, as float64, and as planar float64 inside
// a larger buffer give the same bits.
TEST(MeanSsim, ElementTypeAndLayoutDoNotMatter) {
    const Pixels a = picture(35, 29, 3, 8);
    const Pixels b = picture(35, 29, 3, 9);
    const Result reference = run(a.image(), b.image());
    auto as_planar_doubles = [](const Pixels& p, std::vector<double>* storage) {
        const std::ptrdiff_t padded_width = p.width + 5;
        storage->assign(static_cast<std::size_t>(p.channels * p.height * padded_width), -7.0);
        for (std::ptrdiff_t i = 0; i < p.height; ++i) {
            for (std::ptrdiff_t j = 0; j < p.width; ++j) {
                for (std::ptrdiff_t c = 0; c < p.channels; ++c) {
                    (*storage)[static_cast<std::size_t>((c * p.height + i) * padded_width + j)] =
                        p.values[static_cast<std::size_t>((i * p.width + j) * p.channels + c)];
                }
            }
        }
        ssim::Image image;
        image.data = storage->data();
        image.element = ssim::Element::float64;
        image.height = p.height;
        image.width = p.width;
        image.channels = p.channels;
        image.column_stride = sizeof(double);
        image.row_stride = padded_width * sizeof(double);
        image.channel_stride = p.height * image.row_stride;
        return image;
    };
    std::vector<double> storage_a, storage_b;
    expect_same(reference, run(as_planar_doubles(a, &storage_a), as_planar_doubles(b, &storage_b)));
    // Mixed element types.
    expect_same(reference, run(a.image(), as_planar_doubles(b, &storage_b)));
}

TEST(MeanSsim, RejectsWhatItCannotCompute) {
    const Pixels small = picture(9, 12, 1, 10);
    const Pixels other = picture(9, 11, 1, 11);
    const Pixels colour = picture(9, 12, 3, 12);
    struct Case {
        const char* what;
        const Pixels* y;
        std::ptrdiff_t win;
        bool sample_covariance;
        ssim::Status expected;
    } cases[] = {
        {"width differs", &other, 7, true, ssim::Status::shape_mismatch},
        {"channels differ", &colour, 7, true, ssim::Status::shape_mismatch},
        {"even window", &small, 4, true, ssim::Status::window_even},
        {"window taller than the image", &small, 11, true, ssim::Status::window_too_large},
        {"one pixel, sample covariance", &small, 1, true, ssim::Status::window_even},
        {"zero window", &small, 0, true, ssim::Status::window_even},
        {"window as tall as the image", &small, 9, true, ssim::Status::ok},
        {"one pixel, population covariance", &small, 1, false, ssim::Status::ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ssim::Options options;
        options.win_size = c.win;
        options.use_sample_covariance = c.sample_covariance;
        double score = -5.0;
        EXPECT_EQ(ssim::mean_ssim(small.image(), c.y->image(), options, &score), c.expected);
        if (c.expected != ssim::Status::ok) {
            EXPECT_EQ(score, -5.0);
        } else {
            EXPECT_TRUE(score > -1.0 && score <= 1.0);
        }
    }
}

TEST(MeanSsim, RefusesSizesNoBufferCouldHold) {
    ssim::Image huge;
    huge.height = std::ptrdiff_t{1} << 40;
    huge.width = std::ptrdiff_t{1} << 40;
    huge.channels = 3;
    double score = -5.0;
    EXPECT_EQ(ssim::mean_ssim(huge, huge, {}, &score), ssim::Status::no_memory);
    EXPECT_EQ(score, -5.0);
}

// Adding in a different order changes these sums, so each count exercises one
// branch of NumPy's pairwise scheme: the sequential run, the eight interleaved
// partial sums with a remainder, and the split into halves.
TEST(PairwiseSum, FollowsNumpysOrder) {
    auto model = [](const std::vector<double>& v, std::ptrdiff_t first, std::ptrdiff_t n,
                    auto& self) -> double {
        if (n < 8) {
            double t = 0.0;
            for (std::ptrdiff_t i = 0; i < n; ++i) t += v[first + i];
            return t;
        }
        if (n <= 128) {
            double lane[8];
            for (int j = 0; j < 8; ++j) {
                lane[j] = v[first + j];
                for (std::ptrdiff_t i = 8 + j; i < n - n % 8; i += 8) lane[j] += v[first + i];
            }
            double t = ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
                       ((lane[4] + lane[5]) + (lane[6] + lane[7]));
            for (std::ptrdiff_t i = n - n % 8; i < n; ++i) t += v[first + i];
            return t;
        }
        const std::ptrdiff_t half = n / 2 - (n / 2) % 8;
        return self(v, first, half, self) + self(v, first + half, n - half, self);
    };
    std::mt19937 random(13);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (const std::ptrdiff_t n : {0, 1, 7, 8, 13, 128, 129, 1000, 8192}) {
        SCOPED_TRACE(n);
        std::vector<double> v;
        for (std::ptrdiff_t i = 0; i < n; ++i) v.push_back(value(random) * std::pow(10.0, i % 9));
        EXPECT_TRUE(same_bits(ssim::pairwise_sum(v.data(), n), model(v, 0, n, model)));
    }
}

TEST(PythonRepr, WritesWhatPythonWrites) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.09144799746115269, "0.09144799746115269"},
        {0.0001, "0.0001"},
        {0.00001234, "1.234e-05"},
        {1e16, "1e+16"},
        {1234567890123456.0, "1234567890123456.0"},
        {-2.5e-300, "-2.5e-300"},
        {1e22, "1e+22"},
        {NAN, "nan"},
        {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(ssim::python_repr(c.value), c.text);
}

}  // namespace
