// The Python face of an element type: the object an array's `dtype` returns
// (internal). Its str() is the type's name and it compares equal to that name.
#pragma once

#include <Python.h>

#include "backend/array/ndarray.h"

// Readies the type and makes one object per DType; false with the exception set.
bool dtype_objects_ready();
// Borrowed; valid once dtype_objects_ready succeeded.
PyObject* dtype_object(DType dtype);
