// What the array library knows about each element type (internal).
#pragma once

#include <Python.h>

#include "backend/array/ndarray.h"

struct DTypeInfo {
    const char* name;     // numpy's name
    const char* format;   // buffer-protocol format
    const char* typestr;  // __array_interface__ typestr
    const char* kind;     // numpy's kind letter
    Py_ssize_t itemsize;
};

constexpr int kDTypeCount = static_cast<int>(DType::float64) + 1;

const DTypeInfo& dtype_info(DType dtype);
