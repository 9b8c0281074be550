// The functions cv2 offers (METH_VARARGS | METH_KEYWORDS).
#pragma once

#include <Python.h>

// imread(filename[, flags]) -> image or None
PyObject* cv2_imread(PyObject* self, PyObject* args, PyObject* kwargs);
// resize(src, dsize[, dst[, fx[, fy[, interpolation]]]]) -> image
PyObject* cv2_resize(PyObject* self, PyObject* args, PyObject* kwargs);
