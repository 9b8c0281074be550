// Running OpenCV's C++ code with the interpreter lock released.
#pragma once

#include <Python.h>

#include <exception>

#include "backend/cv2/cv_error.h"

// Runs work() without the interpreter lock; it must touch no interpreter object.
// True, or false with the C++ exception it threw raised as an interpreter one.
template <class Work>
bool run_unlocked(Work&& work) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS;
    if (!failure) return true;
    raise_cpp_exception(failure);
    return false;
}
