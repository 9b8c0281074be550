// The partly decoded image against cv::imread and cv::resize: the planned scaling
// and the completed image are theirs to the byte; what happens to the file
// between the two reads gives the first read's pixels or an outcome, never
// other pixels; and what it does not take is left to cv::imread.
#include "backend/decode/partial_image.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/decode/test_images.h"

namespace {

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

cv::Mat planned_scaling(const cv::Mat& image) {
    cv::Mat scaled;
    cv::resize(image, scaled, cv::Size(kPlannedWidth, kPlannedHeight), 0, 0, cv::INTER_LINEAR);
    return scaled;
}

#if !defined(__SANITIZE_ADDRESS__)
// The death test's child runs the test afresh, in a scratch folder of its own, and
// ends in exit() without TearDown: it takes its file and folder away itself, with
// calls that allocate nothing under the limit.
[[noreturn]] void leave(const std::string& file, const std::string& folder, int status) {
    unlink(file.c_str());
    rmdir(folder.c_str());
    std::exit(status);
}

// Completes the image with the address space limited to a little more than is in
// use, and exits 0 when that gave no_memory and left the scaling as it was.
[[noreturn]] void complete_under_a_limit(const std::string& file) {
    const std::string folder = file.substr(0, file.rfind('/'));
    std::unique_ptr<PartialImage> image = PartialImage::open(file);
    if (!image) leave(file, folder, 2);
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t used = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit = {used + (4 << 20), used + (4 << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) leave(file, folder, 3);
    const Completion outcome = image->complete();
    cv::Mat scaled;
    const bool scales = image->scale(cv::Size(kPlannedWidth, kPlannedHeight), &scaled);
    leave(file, folder, outcome == Completion::no_memory && !image->completed() && scales ? 0 : 1);
}
#endif

class PartialImages : public ScratchFolder {
  protected:
    std::string jpeg(const std::string& name, int width, int height,
                     const JpegOptions& options = {}) {
        return write(name, encode_jpeg(noisy_image(height, width, 3, ++seed_), options));
    }
    std::string png(const std::string& name, const cv::Mat& pixels) {
        std::string where = path(name);
        EXPECT_TRUE(cv::imwrite(where, pixels));
        return where;
    }
    // Opens the file, checks the planned scaling and the completion against
    // cv::imread, and gives the image back completed.
    void expect_as_imread(const std::string& file, const std::string& name) {
        const cv::Mat whole = cv::imread(file, cv::IMREAD_COLOR);
        const int held = HeldFile::held();
        std::unique_ptr<PartialImage> image = PartialImage::open(file);
        ASSERT_TRUE(image) << name;
        EXPECT_EQ(HeldFile::held(), held + 1) << name;
        EXPECT_EQ(image->size(), whole.size()) << name;
        EXPECT_GT(image->rows().size(), 0u) << name;
        EXPECT_LT(static_cast<int>(image->rows().size()), whole.rows) << name;
        cv::Mat scaled;
        ASSERT_TRUE(image->scale(cv::Size(kPlannedWidth, kPlannedHeight), &scaled)) << name;
        EXPECT_TRUE(same(scaled, planned_scaling(whole))) << name;
        EXPECT_FALSE(image->scale(cv::Size(300, 200), &scaled)) << name;
        ASSERT_EQ(image->complete(), Completion::ok) << name;
        EXPECT_TRUE(image->completed());
        EXPECT_EQ(HeldFile::held(), held) << name;
        const cv::Mat completed(whole.rows, whole.cols, CV_8UC3, image->pixels());
        EXPECT_TRUE(same(completed, whole)) << name;
        // Asked again: nothing more to do.
        EXPECT_EQ(image->complete(), Completion::ok) << name;
        ASSERT_TRUE(image->scale(cv::Size(kPlannedWidth, kPlannedHeight), &scaled)) << name;
        EXPECT_TRUE(same(scaled, planned_scaling(whole))) << name;
    }

    unsigned seed_ = 0;
};

TEST_F(PartialImages, TheImagesImreadGives) {
    expect_as_imread(jpeg("baseline.jpg", 1200, 900), "4:2:0 JPEG");
    expect_as_imread(jpeg("progressive.jpg", 999, 1237, {{{1, 1}, {1, 1}, {1, 1}}, true, 0, 90}),
                     "progressive 4:4:4 JPEG");
    // Rows of 2,700 bytes are padded to whole pages until complete; rows of 4,200
    // are not.
    expect_as_imread(jpeg("padded.jpg", 900, 700), "padded rows");
    expect_as_imread(jpeg("unpadded.jpg", 1400, 700), "unpadded rows");
    // Skips from inside a row group, which libjpeg-turbo 2.1.5 gets wrong.
    expect_as_imread(jpeg("narrow.jpg", 1, 772), "4:2:0 1 x 772");
    expect_as_imread(jpeg("4x2.jpg", 640, 800, {{{4, 2}, {1, 1}, {1, 1}}, false, 0, 85}), "4x2");
    expect_as_imread(jpeg("1x3.jpg", 120, 1100, {{{1, 3}, {1, 1}, {1, 1}}, false, 0, 85}), "1x3");
    expect_as_imread(png("rgb.png", noisy_image(900, 1200, 3, 20)), "RGB PNG");
    expect_as_imread(png("rgba.png", noisy_image(800, 600, 4, 21)), "RGBA PNG");
    expect_as_imread(png("grey.png", noisy_image(1237, 999, 1, 22)), "grey PNG");
}

TEST_F(PartialImages, LeftToImread) {
    cv::Mat sixteen;
    noisy_image(900, 1200, 3, 30).convertTo(sixteen, CV_16U, 257);
    std::vector<unsigned char> cut = encode_jpeg(noisy_image(900, 1200, 3, 31), {});
    cut.resize(cut.size() / 2);
    const std::string cases[] = {
        jpeg("small.jpg", 300, 200),   // every row read anyway
        jpeg("halved.jpg", 512, 512),  // the area path reads every row
        png("sixteen.png", sixteen),   // not a depth decoded here
        write("cut.jpg", cut),         // the decoder warns: cv::imread says so
        png("image.bmp", noisy_image(900, 1200, 3, 32)),
        path("missing.jpg"),
        path(""),  // the folder
        "",
    };
    const int held = HeldFile::held();
    for (const std::string& file : cases) {
        EXPECT_FALSE(PartialImage::open(file)) << file;
        EXPECT_EQ(HeldFile::held(), held) << file;
    }
}

TEST_F(PartialImages, LeftToImreadWhenItsLimitsAreSet) {
    const std::string file = jpeg("limits.jpg", 1200, 900);
    ASSERT_EQ(setenv("OPENCV_IO_MAX_IMAGE_PIXELS", "1073741824", 1), 0);
    EXPECT_FALSE(PartialImage::open(file));
    unsetenv("OPENCV_IO_MAX_IMAGE_PIXELS");
    EXPECT_TRUE(PartialImage::open(file));
}

TEST_F(PartialImages, TheFileAfterTheFirstRead) {
    const std::string original = jpeg("original.jpg", 1200, 900);
    const std::string other = jpeg("other.jpg", 1200, 900);
    const cv::Mat whole = cv::imread(original);
    // name, what is done to the file, whether the rest is still read.
    const struct {
        const char* name;
        void (*change)(const std::string& file, const std::string& other);
        bool readable;
    } cases[] = {
        {"untouched", [](const std::string&, const std::string&) {}, true},
        {"removed", [](const std::string& file, const std::string&) { unlink(file.c_str()); },
         true},
        {"replaced",
         [](const std::string& file, const std::string& other) {
             std::rename(other.c_str(), file.c_str());
         },
         true},
        {"written into",
         [](const std::string& file, const std::string&) {
             std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(-400, std::ios::end);
             out.write(std::string(100, '\0').data(), 100);
         },
         false},
        {"cut short",
         [](const std::string& file, const std::string&) {
             struct stat status;
             stat(file.c_str(), &status);
             EXPECT_EQ(truncate(file.c_str(), status.st_size - 400), 0);
         },
         false},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string file = path("case" + std::to_string(index));
        const std::string replacement = path("other" + std::to_string(index++));
        std::ofstream(file, std::ios::binary) << std::ifstream(original, std::ios::binary).rdbuf();
        std::ofstream(replacement, std::ios::binary)
            << std::ifstream(other, std::ios::binary).rdbuf();
        std::unique_ptr<PartialImage> image = PartialImage::open(file);
        ASSERT_TRUE(image) << c.name;
        c.change(file, replacement);
        const Completion expected = c.readable ? Completion::ok : Completion::changed;
        EXPECT_EQ(image->complete(), expected) << c.name;
        // A failure leaves the image as it was, and fails again.
        EXPECT_EQ(image->complete(), expected) << c.name;
        EXPECT_EQ(image->completed(), c.readable) << c.name;
        cv::Mat scaled;
        ASSERT_TRUE(image->scale(cv::Size(kPlannedWidth, kPlannedHeight), &scaled));
        EXPECT_TRUE(same(scaled, planned_scaling(whole))) << c.name;
        if (c.readable) {
            EXPECT_TRUE(same(cv::Mat(whole.size(), CV_8UC3, image->pixels()), whole)) << c.name;
        }
    }
}

TEST_F(PartialImages, NoRoomForTheWholeImage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
    // Padded rows: the whole image needs storage of its own, which an address
    // space limit just above what is in use refuses. In a child process, so
    // that the limit goes with it.
    const std::string file = jpeg("big.jpg", 900, 6000);
    // A child of its own, started afresh: OpenCV's worker threads do not
    // survive a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(complete_under_a_limit(file), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
