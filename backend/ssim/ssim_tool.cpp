// Reads two raw H x W x C images (uint8, or float64 with --float64, channels
// interleaved) and prints their mean SSIM as Python's repr writes it. With
// --repeat N it also times N more calls and prints the median in seconds. The
// last line is the seconds the first call took (a process's first, as the job
// makes it: pages and threads not yet there).
//
//   ssim_tool [--win-size N] [--data-range R] [--threads N] [--repeat N] [--float64]
//             [--portable] H W C X Y
//
// --portable runs the code for CPUs without AVX2 wherever it runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/ssim/float_text.h"
#include "backend/ssim/ssim.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: ssim_tool [--win-size N] [--data-range R] [--threads N] [--repeat N] "
                 "[--float64] [--portable] HEIGHT WIDTH CHANNELS FILE_X FILE_Y\n");
    return 2;
}

bool read_file(const char* path, std::vector<char>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ssim::Options options;
    ssim::Element element = ssim::Element::uint8;
    long repeat = 0;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--win-size" && has_value) {
            options.win_size = std::atol(argv[++i]);
        } else if (arg == "--data-range" && has_value) {
            options.data_range = std::atof(argv[++i]);
        } else if (arg == "--threads" && has_value) {
            options.threads = std::atoi(argv[++i]);
        } else if (arg == "--repeat" && has_value) {
            repeat = std::atol(argv[++i]);
        } else if (arg == "--float64") {
            element = ssim::Element::float64;
        } else if (arg == "--portable") {
            options.portable_code = true;
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 5) return usage();

    ssim::Image image;
    image.element = element;
    image.height = std::atol(positional[0]);
    image.width = std::atol(positional[1]);
    image.channels = std::atol(positional[2]);
    if (image.height <= 0 || image.width <= 0 || image.channels <= 0) return usage();
    const std::ptrdiff_t item = element == ssim::Element::uint8 ? 1 : 8;
    image.channel_stride = item;
    image.column_stride = item * image.channels;
    image.row_stride = image.column_stride * image.width;
    const std::size_t expected = static_cast<std::size_t>(image.row_stride * image.height);

    std::vector<char> bytes[2];
    for (int k = 0; k < 2; ++k) {
        if (!read_file(positional[3 + k], &bytes[k])) {
            std::fprintf(stderr, "ssim_tool: cannot read %s\n", positional[3 + k]);
            return 1;
        }
        if (bytes[k].size() != expected) {
            std::fprintf(stderr, "ssim_tool: %s holds %zu bytes, not %zu\n", positional[3 + k],
                         bytes[k].size(), expected);
            return 1;
        }
    }
    ssim::Image x = image;
    ssim::Image y = image;
    x.data = bytes[0].data();
    y.data = bytes[1].data();

    double score = 0.0;
    const auto first_start = std::chrono::steady_clock::now();
    const ssim::Status status = ssim::mean_ssim(x, y, options, &score);
    const auto first_stop = std::chrono::steady_clock::now();
    if (status != ssim::Status::ok) {
        std::fprintf(stderr, "ssim_tool: %s\n", ssim::status_message(status));
        return 1;
    }
    std::printf("%s\n", ssim::python_repr(score).c_str());

    if (repeat > 0) {
        std::vector<double> seconds;
        for (long r = 0; r < repeat; ++r) {
            const auto start = std::chrono::steady_clock::now();
            double again = 0.0;
            ssim::mean_ssim(x, y, options, &again);
            const auto stop = std::chrono::steady_clock::now();
            if (std::memcmp(&again, &score, sizeof score) != 0) {
                std::fprintf(stderr, "ssim_tool: a repeated call gave another score\n");
                return 1;
            }
            seconds.push_back(std::chrono::duration<double>(stop - start).count());
        }
        std::nth_element(seconds.begin(), seconds.begin() + repeat / 2, seconds.end());
        std::printf("median_seconds %.9f\n", seconds[static_cast<std::size_t>(repeat / 2)]);
    }
    std::printf("first_seconds %.9f\n",
                std::chrono::duration<double>(first_stop - first_start).count());
    return 0;
}
