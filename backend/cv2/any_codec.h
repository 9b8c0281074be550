// cv::imread and cv::imwrite over every codec: those linked into cv2 (JPEG, PNG
// and the ones OpenCV carries itself), then, for a file none of them takes, those
// of cv2-codecs.so, loaded on that first need (codecs_abi.h).
#pragma once

#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

// Finds where cv2-codecs.so is, beside cv2.so; once, as the module loads.
void locate_codecs_plugin();

// What cv::imread(path, flags) gives with every codec; OpenCV's exceptions pass
// through. Thread-safe; call without the interpreter lock.
cv::Mat read_any(const std::string& path, int flags);

// What cv::imwrite(path, image, params) gives with every codec.
bool write_any(const std::string& path, const cv::Mat& image, const std::vector<int>& params);
