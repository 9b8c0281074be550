// Settings both fuzzers need before OpenCV's static initialisers run: OpenCV
// reads its decoder limits from the environment once, when the program loads.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Small enough that no input can make a decoder allocate more than a few tens of
// MiB (the default allows 2^30 pixels, far above libFuzzer's memory limit).
constexpr const char* kMaxPixels = "4194304";

// Makes sure the limits are in the environment; when they were not, sets them
// and starts the program again so that OpenCV sees them from the start.
inline void ensure_decoder_limits(char** argv) {
    if (std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS") != nullptr) return;
    setenv("OPENCV_IO_MAX_IMAGE_PIXELS", kMaxPixels, 1);
    setenv("OPENCV_LOG_LEVEL", "ERROR", 0);
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    std::abort();
}

// A failed property: libFuzzer records the input that made it.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

}  // namespace fuzz
