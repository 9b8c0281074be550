// What the object operations read from the module whose statements they run.
#pragma once

#include <Python.h>

namespace tarvex::ops {

// Borrowed: the module holds each object for the life of the process. It fills the
// context once all of them exist, before the first operation runs.
struct Context {
    PyObject* module = nullptr;       // its dictionary is the globals of every import
    PyObject* globals = nullptr;      // the module dictionary, for global lookups
    PyObject* builtins = nullptr;     // the __builtin__ module
    PyObject* import_name = nullptr;  // the interned name "__import__"
    // Byte offset of the fast-locals array inside a frame object.
    Py_ssize_t frame_fast_locals_offset = 0;
};

extern Context context;

}  // namespace tarvex::ops
