// decode_scale IMG1 IMG2: reads both images with OpenCV and scales each to
// 256x256, nothing else. bench/report times it as the least a tool doing this
// job has to spend on decoding and scaling, linked against each OpenCV build.
#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: decode_scale IMG1 IMG2\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const cv::Mat image = cv::imread(argv[i]);
        if (image.empty()) {
            std::fprintf(stderr, "decode_scale: cannot read %s\n", argv[i]);
            return 1;
        }
        cv::Mat scaled;
        cv::resize(image, scaled, cv::Size(256, 256));
        // One pixel of the result, so that the work has an observable outcome.
        const cv::Vec3b corner = scaled.at<cv::Vec3b>(0, 0);
        std::printf("%d %d %d\n", corner[0], corner[1], corner[2]);
    }
    return 0;
}
