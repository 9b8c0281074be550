// cv2.imread: OpenCV's decoder, with the binding's answers (None for a file it
// cannot read, TypeError for arguments of the wrong type). What the decoder says
// is kept for _tarvex_decoder_messages rather than printed.
#include <sys/stat.h>

#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "backend/array/ndarray_mat.h"
#include "backend/cv2/any_codec.h"
#include "backend/cv2/arguments.h"
#include "backend/cv2/color_read.h"
#include "backend/cv2/cv_error.h"
#include "backend/cv2/decoder_messages.h"
#include "backend/cv2/functions.h"
#include "backend/cv2/interruptible.h"
#include "backend/cv2/path_argument.h"
#include "backend/cv2/prefetch.h"
#include "backend/cv2/unlocked.h"

namespace {

// One read, owned by the thread that decodes: an interrupted caller leaves it.
struct Read {
    std::string path;
    int flags = cv::IMREAD_COLOR;
    std::unique_ptr<PrefetchedImage> ahead;
    ColorImage color;  // for IMREAD_COLOR
    cv::Mat other;     // for any other flags
    DecoderMessages messages;

    void run() {
        CaptureMessages capture(&messages);
        if (flags != cv::IMREAD_COLOR) {
            other = read_any(path, flags);
            return;
        }
        // A decode started ahead has read the same file with the same flags.
        if (!(ahead && ahead->take(&color, &messages))) color = read_color(path);
        ahead.reset();
    }
};

bool regular_file(const std::string& path) {
    struct stat file;
    return stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode);
}

PyObject* imread(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "flags", nullptr};
    PyObject* filename = nullptr;
    PyObject* flags_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:imread", const_cast<char**>(keywords),
                                     &filename, &flags_object))
        return nullptr;
    auto read = std::make_shared<Read>();
    if (!path_argument(filename, "filename", &read->path)) return nullptr;
    std::string reason;
    if (flags_object != nullptr && !int_argument(flags_object, "flags", &read->flags, &reason)) {
        PyErr_SetString(PyExc_TypeError, reason.c_str());
        return nullptr;
    }
    const std::string& path = read->path;
    // No file has a NUL in its name; cut there, the path would name another one.
    if (path.find('\0') != std::string::npos) Py_RETURN_NONE;
    if (read->flags == cv::IMREAD_COLOR) read->ahead = claim_prefetched(path);
    // A regular file's decode ends on its own, and may take seconds: it runs
    // where a signal can stop the wait. A pipe or device is read here, where a
    // signal interrupts the read itself (waiting for it could last forever).
    const auto run = [read] { read->run(); };
    if (!(regular_file(path) ? run_interruptible(run) : run_unlocked(run))) return nullptr;
    keep_messages(path, read->messages);
    if (read->flags == cv::IMREAD_COLOR) return color_image_array(&read->color);
    if (read->other.empty()) Py_RETURN_NONE;
    return ndarray_from_mat(read->other);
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
