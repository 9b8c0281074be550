// cv2.imread: OpenCV's decoder, with the binding's answers (None for a file it
// cannot read, TypeError for arguments of the wrong type).
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "backend/array/ndarray_mat.h"
#include "backend/cv2/arguments.h"
#include "backend/cv2/color_read.h"
#include "backend/cv2/cv_error.h"
#include "backend/cv2/functions.h"
#include "backend/cv2/path_argument.h"
#include "backend/cv2/prefetch.h"
#include "backend/cv2/unlocked.h"

namespace {

PyObject* imread(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "flags", nullptr};
    PyObject* filename = nullptr;
    PyObject* flags_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:imread", const_cast<char**>(keywords),
                                     &filename, &flags_object))
        return nullptr;
    std::string path;
    if (!path_argument(filename, "filename", &path)) return nullptr;
    int flags = cv::IMREAD_COLOR;
    std::string reason;
    if (flags_object != nullptr && !int_argument(flags_object, "flags", &flags, &reason)) {
        PyErr_SetString(PyExc_TypeError, reason.c_str());
        return nullptr;
    }
    // No file has a NUL in its name; cut there, the path would name another one.
    if (path.find('\0') != std::string::npos) Py_RETURN_NONE;
    if (flags != cv::IMREAD_COLOR) {
        cv::Mat image;
        if (!run_unlocked([&] { image = cv::imread(path, flags); })) return nullptr;
        if (image.empty()) Py_RETURN_NONE;
        return ndarray_from_mat(image);
    }
    // A decode started ahead has read the same file with the same flags.
    std::unique_ptr<PrefetchedImage> ahead = claim_prefetched(path);
    ColorImage image;
    if (!run_unlocked([&] {
            if (!(ahead && ahead->take(&image))) image = read_color(path);
            ahead.reset();
        }))
        return nullptr;
    return color_image_array(&image);
}

}  // namespace

PyObject* cv2_imread(PyObject*, PyObject* args, PyObject* kwargs) {
    try {
        return imread(args, kwargs);
    } catch (...) {
        raise_cpp_exception(std::current_exception());
        return nullptr;
    }
}
