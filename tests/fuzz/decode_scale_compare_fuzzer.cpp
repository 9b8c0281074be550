// Raw bytes through the job's whole native path: OpenCV decodes them as a
// colour image, scales it to 256 x 256, and the SSIM kernel compares it with a
// fixed image. Anything OpenCV decodes must scale and compare without a fault,
// giving a finite score in [-1, 1] that does not depend on the thread count,
// and exactly 1 against itself; an image that decodes to one channel is refused
// against the colour one as a shape mismatch.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/ssim/ssim.h"
#include "tests/fuzz/fuzz_environment.h"

namespace {

constexpr int kSide = 256;

// A smooth pattern with some detail, the same on every run.
cv::Mat fixed_image() {
    cv::Mat image(kSide, kSide, CV_8UC3);
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j)
            image.at<cv::Vec3b>(i, j) = cv::Vec3b(static_cast<uchar>(i), static_cast<uchar>(j),
                                                  static_cast<uchar>((i * 7 + j * 13) % 256));
    return image;
}

ssim::Image view(const cv::Mat& image) {
    ssim::Image out;
    out.data = image.data;
    out.element = ssim::Element::uint8;
    out.height = image.rows;
    out.width = image.cols;
    out.channels = image.channels();
    out.row_stride = static_cast<std::ptrdiff_t>(image.step[0]);
    out.column_stride = image.channels();
    out.channel_stride = 1;
    return out;
}

double score_of(const cv::Mat& x, const cv::Mat& y, int threads) {
    ssim::Options options;
    options.threads = threads;
    double score = std::nan("");
    if (ssim::mean_ssim(view(x), view(y), options, &score) != ssim::Status::ok)
        fuzz::fail("mean_ssim refused two 256 x 256 images of one channel count");
    return score;
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// OpenCV and the codec libraries are not instrumented, so the fuzzer cannot see
// which decoder an input reached or what came out of it. These counters, which
// libFuzzer reads as coverage of their own, tell it: one per file signature,
// whether it decoded, and the size class of the decoded rows and columns. Inputs
// that reach a new format or shape are then kept and mutated further.
const char kSignatures[][6] = {"\x89PNG",
                               "\xff\xd8\xff",
                               "BM",
                               "II*",
                               "MM\0*",
                               "RIFF",
                               "P1",
                               "P2",
                               "P3",
                               "P4",
                               "P5",
                               "P6",
                               "P7",
                               "PF",
                               "Pf",
                               "#?",
                               "\x59\xa6\x6a\x95",
                               "\xff\x4f\xff\x51"};
const std::size_t kSignatureLengths[] = {4, 3, 2, 3, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4};
constexpr int kSignatureCount = sizeof kSignatures / sizeof kSignatures[0];
static_assert(sizeof kSignatureLengths / sizeof kSignatureLengths[0] == kSignatureCount);
constexpr int kSizeClasses = 14;

__attribute__((section("__libfuzzer_extra_counters")))
std::uint8_t outcome_counters[kSignatureCount + 1][2][kSizeClasses][kSizeClasses];

int signature_of(const std::uint8_t* data, std::size_t size) {
    for (int k = 0; k < kSignatureCount; ++k)
        if (size >= kSignatureLengths[k] &&
            std::memcmp(data, kSignatures[k], kSignatureLengths[k]) == 0)
            return k;
    return kSignatureCount;
}

int size_class(int extent) {
    int bits = 0;
    while (extent > 1 && bits < kSizeClasses - 1) {
        extent >>= 1;
        ++bits;
    }
    return bits;
}

void count_outcome(const std::uint8_t* data, std::size_t size, const cv::Mat& decoded) {
    const int signature = signature_of(data, size);
    if (decoded.empty())
        outcome_counters[signature][0][0][0] = 1;
    else
        outcome_counters[signature][1][size_class(decoded.rows)][size_class(decoded.cols)] = 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    fuzz::ensure_decoder_limits(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const cv::Mat reference = fixed_image();
    const cv::Mat bytes(1, static_cast<int>(size), CV_8U, const_cast<std::uint8_t*>(data));
    cv::Mat decoded;
    try {
        decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return 0;  // a refused header (e.g. above the pixel limit) is a clean failure
    }
    count_outcome(data, size, decoded);
    if (decoded.empty()) return 0;
    // Colour, except where OpenCV 4.6 keeps one channel (a grayscale PFM, "Pf").
    if (decoded.type() != CV_8UC3 && decoded.type() != CV_8UC1)
        fuzz::fail("IMREAD_COLOR gave another pixel type");

    // Scaling a decoded image is the job's next step and must not fail.
    cv::Mat scaled;
    cv::resize(decoded, scaled, cv::Size(kSide, kSide));
    if (scaled.rows != kSide || scaled.cols != kSide || scaled.type() != decoded.type())
        fuzz::fail("resize gave another size or type");

    if (score_of(scaled, scaled, 1) != 1.0) fuzz::fail("an image is not identical to itself");
    if (scaled.channels() != reference.channels()) {
        ssim::Options options;
        double score = 0.0;
        if (ssim::mean_ssim(view(scaled), view(reference), options, &score) !=
            ssim::Status::shape_mismatch)
            fuzz::fail("images of different channel counts were compared");
        return 0;
    }
    const double score = score_of(scaled, reference, 1);
    if (!std::isfinite(score) || score < -1.0 - 1e-9 || score > 1.0 + 1e-9)
        fuzz::fail("score not finite or outside [-1, 1]");
    if (!same_bits(score, score_of(scaled, reference, 4)))
        fuzz::fail("the score depends on the thread count");
    return 0;
}
