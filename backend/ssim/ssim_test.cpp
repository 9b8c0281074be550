// Properties of the kernel that hold bit for bit; agreement with scikit-image
// itself is checked by the Python accuracy tests against the real library.
#include "backend/ssim/ssim.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "backend/ssim/float_text.h"
#include "backend/ssim/numpy_sum.h"
#include "backend/ssim/quotient.h"
#include "backend/ssim/worker_pool.h"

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

// The same pixels as float64 (times `scale`), planar, so that no fast path for
// 8-bit interleaved images applies.
ssim::Image as_planar_doubles(const Pixels& p, std::vector<double>* storage, double scale = 1.0) {
    const std::ptrdiff_t padded_width = p.width + 5;
    storage->assign(static_cast<std::size_t>(p.channels * p.height * padded_width), -7.0);
    for (std::ptrdiff_t i = 0; i < p.height; ++i) {
        for (std::ptrdiff_t j = 0; j < p.width; ++j) {
            for (std::ptrdiff_t c = 0; c < p.channels; ++c) {
                (*storage)[static_cast<std::size_t>((c * p.height + i) * padded_width + j)] =
                    scale * p.values[static_cast<std::size_t>((i * p.width + j) * p.channels + c)];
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
}

// A case of the tables below: the size, the window, and whether the pictures are
// given as float64 fractions (so that float64 sums round and must be replayed in
// order) rather than as 8-bit values.
struct Case {
    std::ptrdiff_t height, width, channels, win;
    bool as_float64;
};

testing::Message describe(const Case& c) {
    return testing::Message() << c.height << "x" << c.width << "x" << c.channels << " win " << c.win
                              << (c.as_float64 ? " float64" : "");
}

// The case's two pictures, made from `seed` and the next seed, and their images.
struct CasePair {
    CasePair(const Case& c, unsigned seed)
        : a(picture(c.height, c.width, c.channels, seed)),
          b(picture(c.height, c.width, c.channels, seed + 1)),
          x(c.as_float64 ? as_planar_doubles(a, &storage_a, 1.0 / 255.0) : a.image()),
          y(c.as_float64 ? as_planar_doubles(b, &storage_b, 1.0 / 255.0) : b.image()) {}
    CasePair(const CasePair&) = delete;
    CasePair& operator=(const CasePair&) = delete;

    const Pixels a, b;
    std::vector<double> storage_a, storage_b;  // x's and y's pixels when float64
    const ssim::Image x, y;
};

// The same pixels, interleaved, as another element type.
template <typename T>
ssim::Image as_type(const Pixels& p, std::vector<T>* storage, ssim::Element element) {
    storage->assign(p.values.begin(), p.values.end());
    ssim::Image image = p.image();
    image.data = storage->data();
    image.element = element;
    image.channel_stride = sizeof(T);
    image.column_stride = p.channels * image.channel_stride;
    image.row_stride = p.width * image.column_stride;
    return image;
}

// Bands start their sums afresh (8-bit) or replay them (float64); either way
// the bits are those of one pass, whatever the band count and window.
TEST(MeanSsim, ThreadCountDoesNotChangeTheBits) {
    const Case cases[] = {
        {97, 61, 3, 7, false},
        {256, 256, 3, 7, false},
        {97, 61, 3, 7, true},
        {80, 50, 1, 11, false},
        {64, 40, 4, 3, true},
        {33, 29, 2, 33 - 4, false},
        // Above the one-thread limit, so that threads = 0 shares the rows too.
        {1100, 1000, 1, 7, false},
        {600, 610, 3, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        const CasePair pair(c, 4);
        ssim::Options options;
        options.win_size = c.win;
        options.threads = 1;
        const Result reference = run(pair.x, pair.y, options);
        for (const int threads : {0, 2, 3, 7, 16, 64}) {
            SCOPED_TRACE(threads);
            options.threads = threads;
            expect_same(reference, run(pair.x, pair.y, options));
        }
    }
}

// The code for CPUs without AVX2 (two rows to a vector, no FMA) and the AVX2
// code (four rows, FMA in the quotient) give the same score and map, for 8-bit
// and float64 images, any channel count and window, rows not a multiple of the
// vector width, and with or without the map.
TEST(MeanSsim, PortableCodeGivesTheSameBits) {
    const Case cases[] = {
        {256, 256, 3, 7, false}, {97, 61, 3, 7, false}, {97, 61, 3, 7, true},
        {80, 50, 1, 11, false},  {64, 40, 4, 3, true},  {33, 29, 2, 29, false},
        {9, 9, 5, 9, false},     {30, 7, 1, 7, true},   {1100, 1000, 1, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        const CasePair pair(c, 24);
        ssim::Options best;
        best.win_size = c.win;
        ssim::Options portable = best;
        portable.portable_code = true;
        expect_same(run(pair.x, pair.y, best), run(pair.x, pair.y, portable));
        double score_best = 0.0;
        double score_portable = 1.0;
        ASSERT_EQ(ssim::mean_ssim(pair.x, pair.y, best, &score_best), ssim::Status::ok);
        ASSERT_EQ(ssim::mean_ssim(pair.x, pair.y, portable, &score_portable), ssim::Status::ok);
        EXPECT_TRUE(same_bits(score_best, score_portable));
        EXPECT_TRUE(same_bits(score_best, run(pair.x, pair.y, best).score));
    }
}

// Calls at the same time share the workers or run alone; none changes a bit.
TEST(MeanSsim, ConcurrentCallsAgree) {
    const Pixels a = picture(128, 96, 3, 14);
    const Pixels b = picture(128, 96, 3, 15);
    ssim::Options alone;
    alone.threads = 1;
    const Result reference = run(a.image(), b.image(), alone);
    constexpr int kCallers = 4;
    constexpr int kCalls = 25;
    std::vector<Result> last(kCallers);
    std::atomic<int> differing{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int k = 0; k < kCalls; ++k) {
                last[t] = run(a.image(), b.image());
                if (!same_bits(last[t].score, reference.score)) ++differing;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(differing.load(), 0);
    for (const Result& r : last) expect_same(reference, r);
}

// Large images from several callers at once share the pool: every call still
// gives one thread's bits, and the workers never outnumber the CPUs.
TEST(MeanSsim, ConcurrentLargeCallsShareTheWorkers) {
    const Pixels small_a = picture(96, 80, 3, 18);
    const Pixels small_b = picture(96, 80, 3, 19);
    const Pixels large_a = picture(700, 600, 3, 20);
    const Pixels large_b = picture(700, 600, 3, 21);
    ssim::Options alone;
    alone.threads = 1;
    const Result small = run(small_a.image(), small_b.image(), alone);
    const Result large = run(large_a.image(), large_b.image(), alone);
    constexpr int kCallers = 6;
    std::atomic<int> differing{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int k = 0; k < 4; ++k) {
                const bool big = (t + k) % 2 == 0;
                const Result r = big ? run(large_a.image(), large_b.image())
                                     : run(small_a.image(), small_b.image());
                const Result& expected = big ? large : small;
                if (!same_bits(r.score, expected.score) || r.map != expected.map) ++differing;
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(differing.load(), 0);
    EXPECT_GT(ssim::started_workers(), ssim::usable_cpus() > 1 ? 0 : -1);
    EXPECT_LE(ssim::started_workers(), ssim::usable_cpus() - 1);
}

// Runs `work` in a forked child, which fills the N doubles of `out`; the parent
// gets them back through a pipe once the child has exited cleanly.
template <std::size_t N, typename Work>
void run_in_forked_child(Work work, double (&out)[N]) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        double values[N] = {};
        work(values);
        const bool written = write(fds[1], values, sizeof values) == sizeof values;
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], out, sizeof out);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof out));
}

// A forked child has none of the parent's workers; its calls must still
// finish with the same bits, and the parent's workers must still serve it.
TEST(MeanSsim, ForkedChildComputesTheSameScore) {
    const Pixels a = picture(200, 150, 3, 16);
    const Pixels b = picture(200, 150, 3, 17);
    const Result before = run(a.image(), b.image());
    ASSERT_EQ(before.status, ssim::Status::ok);
    double scores[2] = {};
    ASSERT_NO_FATAL_FAILURE(run_in_forked_child(
        [&](double* child_scores) {
            for (int k = 0; k < 2; ++k) ssim::mean_ssim(a.image(), b.image(), {}, &child_scores[k]);
        },
        scores));
    for (const double score : scores) EXPECT_TRUE(same_bits(score, before.score));
    expect_same(before, run(a.image(), b.image()));
}

// The same after the parent's workers have run a large image: the child starts
// workers of its own for its large image and waits for none of the parent's.
TEST(MeanSsim, ForkedChildOfAPoolComputesTheSameScore) {
    const Pixels a = picture(800, 700, 3, 22);
    const Pixels b = picture(800, 700, 3, 23);
    const Result before = run(a.image(), b.image());
    ASSERT_EQ(before.status, ssim::Status::ok);
    const int parents_workers = ssim::started_workers();
    double out[3] = {};
    ASSERT_NO_FATAL_FAILURE(run_in_forked_child(
        [&](double* child_out) {
            child_out[0] = ssim::started_workers();
            ssim::mean_ssim(a.image(), b.image(), {}, &child_out[1]);
            child_out[2] = ssim::started_workers();
        },
        out));
    EXPECT_EQ(out[0], 0.0);
    EXPECT_TRUE(same_bits(out[1], before.score));
    EXPECT_LE(out[2], parents_workers);
    expect_same(before, run(a.image(), b.image()));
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
    std::vector<double> storage_a, storage_b;
    expect_same(reference, run(as_planar_doubles(a, &storage_a), as_planar_doubles(b, &storage_b)));
    // Mixed element types.
    expect_same(reference, run(a.image(), as_planar_doubles(b, &storage_b)));
    // 16-bit and float32 pixels holding the same values read as the same float64.
    std::vector<std::uint16_t> wide_a, wide_b;
    std::vector<float> single_b;
    expect_same(reference, run(as_type(a, &wide_a, ssim::Element::uint16),
                               as_type(b, &wide_b, ssim::Element::uint16)));
    expect_same(reference, run(as_type(a, &wide_a, ssim::Element::uint16),
                               as_type(b, &single_b, ssim::Element::float32)));
}

// Signal s of an H x W image taken as W signals is column s.
ssim::Signals columns(const Pixels& p) {
    ssim::Signals signals;
    signals.data = p.values.data();
    signals.length = p.height;
    signals.count = p.width;
    signals.value_stride = p.width;
    signals.signal_stride = 1;
    return signals;
}

// Every signal is scored on its own; the score is NumPy's mean of theirs and
// the map holds each signal's similarity in its column.
TEST(MeanSsimOfSignals, SignalsAreIndependentAndAveraged) {
    const Pixels a = picture(23, 9, 1, 13);
    const Pixels b = picture(23, 9, 1, 14);
    std::vector<double> map(a.values.size());
    double whole = 0.0;
    ASSERT_EQ(ssim::mean_ssim(columns(a), columns(b), {}, &whole, map.data()), ssim::Status::ok);
    std::vector<double> scores;
    for (std::ptrdiff_t s = 0; s < a.width; ++s) {
        ssim::Signals x = columns(a), y = columns(b);
        x.data = a.values.data() + s;
        y.data = b.values.data() + s;
        x.count = y.count = 1;
        std::vector<double> one_map(static_cast<std::size_t>(a.height));
        double one = 0.0;
        ASSERT_EQ(ssim::mean_ssim(x, y, {}, &one, one_map.data()), ssim::Status::ok);
        EXPECT_TRUE(one > -1.0 && one < 1.0);
        scores.push_back(one);
        for (std::ptrdiff_t i = 0; i < a.height; ++i) {
            ASSERT_TRUE(same_bits(one_map[i], map[i * a.width + s])) << i;
        }
    }
    EXPECT_TRUE(same_bits(whole, ssim::numpy_mean(scores.data(), a.width)));
    double same = 0.0;
    ASSERT_EQ(ssim::mean_ssim(columns(a), columns(a), {}, &same), ssim::Status::ok);
    EXPECT_EQ(same, 1.0);
}

TEST(MeanSsimOfSignals, RejectsWhatItCannotCompute) {
    const Pixels a = picture(9, 4, 1, 15);
    const Pixels other = picture(9, 5, 1, 16);
    const struct {
        const char* what;
        ssim::Signals y;
        std::ptrdiff_t win;
        ssim::Status expected;
    } cases[] = {
        {"count differs", columns(other), 7, ssim::Status::shape_mismatch},
        {"even window", columns(a), 4, ssim::Status::window_even},
        {"window longer than the signals", columns(a), 11, ssim::Status::window_too_large},
        {"window as long as the signals", columns(a), 9, ssim::Status::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ssim::Options options;
        options.win_size = c.win;
        double score = -5.0;
        EXPECT_EQ(ssim::mean_ssim(columns(a), c.y, options, &score), c.expected);
        EXPECT_EQ(score == -5.0, c.expected != ssim::Status::ok);
    }
    ssim::Signals huge;
    huge.length = std::ptrdiff_t{1} << 40;
    huge.count = std::ptrdiff_t{1} << 40;
    double score = -5.0;
    EXPECT_EQ(ssim::mean_ssim(huge, huge, {}, &score), ssim::Status::no_memory);
    EXPECT_EQ(score, -5.0);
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

// Callers at once, each asking for more help than there are CPUs: every task
// runs once, no call waits on another, and no more workers start than the CPUs
// leave room for.
TEST(WorkerPool, ConcurrentCallersShareTheWorkers) {
    constexpr int kCallers = 8;
    constexpr int kTasks = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                std::vector<std::atomic<int>> runs(kTasks);
                for (auto& r : runs) r = 0;
                ssim::run_tasks(
                    [](void* context, int index) {
                        ++(*static_cast<std::vector<std::atomic<int>>*>(context))[index];
                    },
                    &runs, kTasks, 1000);
                for (const auto& r : runs) {
                    if (r.load() != 1) ++wrong;
                }
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(ssim::started_workers(), ssim::usable_cpus() - 1);
}

TEST(WorkerPool, RunsEveryTaskOnce) {
    for (const int count : {0, 1, 2, 5, 64, 1000}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
        for (auto& r : runs) r = 0;
        ssim::run_tasks(
            [](void* context, int index) {
                ++(*static_cast<std::vector<std::atomic<int>>*>(context))[index];
            },
            &runs, count, 3);
        for (int i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    }
}

// The quotient agrees with the divider on every window sum 8-bit images can
// give (integers up to win * 255 * 255, and sums of such quotients) and on
// doubles of every magnitude in its range.
TEST(Quotient, AgreesWithTheDivider) {
    std::mt19937_64 random(21);
    for (const double d : {1.0, 3.0, 5.0, 7.0, 9.0, 11.0, 49.0, 255.0, 4097.0, 67108863.0}) {
        SCOPED_TRACE(d);
        const double inverse = 1.0 / d;
        long mismatches = 0;
        const double top = std::min(d, 99.0) * 255.0 * 255.0;
        for (double a = 0.0; a <= top; a += 1.0) {
            if (!same_bits(ssim::quotient(a, d, inverse), a / d)) ++mismatches;
            if (!same_bits(ssim::fused_quotient(a, d, inverse), a / d)) ++mismatches;
        }
        for (int k = 0; k < 200000; ++k) {
            std::uint64_t bits = random();
            const std::uint64_t exponent = 1023 - 900 + random() % 1800;
            bits = (bits & 0x800FFFFFFFFFFFFFull) | exponent << 52;
            double a;
            std::memcpy(&a, &bits, sizeof a);
            if (!same_bits(ssim::quotient(a, d, inverse), a / d)) ++mismatches;
            if (!same_bits(ssim::fused_quotient(a, d, inverse), a / d)) ++mismatches;
            const double sum = (a / d) + std::ldexp(static_cast<double>(random() % 4096), -12);
            if (!same_bits(ssim::quotient(sum, d, inverse), sum / d)) ++mismatches;
            if (!same_bits(ssim::fused_quotient(sum, d, inverse), sum / d)) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0);
    }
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
