// What the object operations read from the module whose statements they run.
#pragma once

#include <Python.h>

namespace tarvex::ops {

// Borrowed: the module holds each object for the life of the process. It fills the
// context once all of them exist, before the first operation runs.
struct Context {
    PyObject* globals = nullptr;      // the module dictionary: global lookups, imports
    PyObject* builtins = nullptr;     // the __builtin__ module
    PyObject* import_name = nullptr;  // the interned name "__import__"
};

extern Context context;

}  // namespace tarvex::ops
