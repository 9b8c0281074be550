// Binds a call's positional and keyword arguments to a parameter list the way
// the interpreter binds them for a function written in Python, with the same
// messages; a keyword that names no parameter is an error.
#pragma once

#include <Python.h>

struct Signature {
    const char* function;      // for messages: "compare_ssim"
    const char* const* names;  // every parameter, positional ones first
    int count;                 // all parameters
    int positional;            // how many may be given by position
    int required;              // how many must be given
};

// values[i] receives a borrowed reference for each parameter given, null for
// the others. False with TypeError set when the arguments do not fit.
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    PyObject** values);
