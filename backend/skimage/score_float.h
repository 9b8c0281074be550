// The score's type: a float whose plain text form is its repr, the shortest text
// that reads back as the same value, as NumPy's float64 prints (Python 2's own
// float prints only 12 digits with str and print).
#pragma once

#include <Python.h>

// Readies the type; false with the exception set on failure.
bool score_float_ready();
PyObject* score_float_type();
// A new score, or null with the exception set.
PyObject* score_float_new(double value);
