// Reading plain argument values (integers, reals, sizes) the way OpenCV's
// binding does; each returns false with the reason set (or, for a failure in
// the argument's own code, the interpreter exception pending).
#pragma once

#include <Python.h>

#include <opencv2/core/types.hpp>
#include <string>

// An int or long (bool included) that fits an int.
bool int_argument(PyObject* object, const char* name, int* value, std::string* reason);
// An int, long or float.
bool double_argument(PyObject* object, const char* name, double* value, std::string* reason);
// None (an empty size) or a sequence of two ints: (width, height).
bool size_argument(PyObject* object, const char* name, cv::Size* value, std::string* reason);
