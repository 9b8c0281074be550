// cv2.imread: OpenCV's decoder, with the binding's answers (None for a file it
// cannot read, TypeError for arguments of the wrong type).
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "backend/array/ndarray_mat.h"
#include "backend/cv2/arguments.h"
#include "backend/cv2/cv_error.h"
#include "backend/cv2/functions.h"
#include "backend/cv2/unlocked.h"
#include "module/ref.h"

using tarvex::Ref;

namespace {

// The path's bytes: a str as it is, a unicode string in the file system's
// encoding, None as the empty path. False with TypeError for anything else.
bool path_argument(PyObject* object, std::string* path) {
    if (object == Py_None) return true;
    Ref bytes;
    if (PyUnicode_Check(object)) {
        bytes =
            Ref::steal(PyUnicode_AsEncodedString(object, Py_FileSystemDefaultEncoding, "strict"));
        if (!bytes) return false;
        object = bytes.get();
    }
    if (!PyString_Check(object)) {
        PyErr_Format(PyExc_TypeError,
                     "Can't convert object of type '%.100s' to 'str' for 'filename'",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    path->assign(PyString_AS_STRING(object), static_cast<size_t>(PyString_GET_SIZE(object)));
    return true;
}

PyObject* imread(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"filename", "flags", nullptr};
    PyObject* filename = nullptr;
    PyObject* flags_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:imread", const_cast<char**>(keywords),
                                     &filename, &flags_object))
        return nullptr;
    std::string path;
    if (!path_argument(filename, &path)) return nullptr;
    int flags = cv::IMREAD_COLOR;
    std::string reason;
    if (flags_object != nullptr && !int_argument(flags_object, "flags", &flags, &reason)) {
        PyErr_SetString(PyExc_TypeError, reason.c_str());
        return nullptr;
    }
    // No file has a NUL in its name; cut there, the path would name another one.
    if (path.find('\0') != std::string::npos) Py_RETURN_NONE;
    cv::Mat image;
    if (!run_unlocked([&] { image = cv::imread(path, flags); })) return nullptr;
    if (image.empty()) Py_RETURN_NONE;
    return ndarray_from_mat(image);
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
