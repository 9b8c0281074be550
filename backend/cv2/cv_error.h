// cv2.error and turning C++ failures into interpreter exceptions.
#pragma once

#include <Python.h>

#include <exception>
#include <initializer_list>

// Makes the class cv2.error (an Exception subclass); false with the exception set.
bool cv_error_ready(PyObject* module);

// Raises the C++ exception as OpenCV's binding does: a cv::Exception as
// cv2.error carrying its message, std::bad_alloc as MemoryError, anything else
// as cv2.error.
void raise_cpp_exception(const std::exception_ptr& failure);

// Raises cv2.error for arguments the named function cannot take, in OpenCV's
// own format: one line per overload, reason first.
void raise_bad_arguments(const char* function, std::initializer_list<const char*> reasons);
