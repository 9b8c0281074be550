// decode_scale [--parallel] IMG1 IMG2: reads both images with OpenCV and scales
// each to 256x256, nothing else. bench/report times it as the least a tool
// doing this job has to spend on decoding and scaling, linked against each
// OpenCV build; with --parallel the two images are done on two threads at once.
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

namespace {

struct Scaled {
    bool read = false;
    cv::Vec3b corner;
};

Scaled decode_and_scale(const char* path) {
    Scaled result;
    const cv::Mat image = cv::imread(path);
    if (image.empty()) return result;
    cv::Mat scaled;
    cv::resize(image, scaled, cv::Size(256, 256));
    result.read = true;
    result.corner = scaled.at<cv::Vec3b>(0, 0);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const bool parallel = argc == 4 && std::strcmp(argv[1], "--parallel") == 0;
    if (argc != 3 && !parallel) {
        std::fprintf(stderr, "usage: decode_scale [--parallel] IMG1 IMG2\n");
        return 2;
    }
    const char* paths[2] = {argv[argc - 2], argv[argc - 1]};
    Scaled results[2];
    if (parallel) {
        std::thread second([&] { results[1] = decode_and_scale(paths[1]); });
        results[0] = decode_and_scale(paths[0]);
        second.join();
    } else {
        for (int i = 0; i < 2; ++i) results[i] = decode_and_scale(paths[i]);
    }
    for (int i = 0; i < 2; ++i) {
        if (!results[i].read) {
            std::fprintf(stderr, "decode_scale: cannot read %s\n", paths[i]);
            return 1;
        }
        // One pixel of each result, so that the work has an observable outcome.
        const cv::Vec3b& c = results[i].corner;
        std::printf("%d %d %d\n", c[0], c[1], c[2]);
    }
    return 0;
}
