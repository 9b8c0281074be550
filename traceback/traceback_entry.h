// The traceback entry a failed initialisation adds for its failure location.
#pragma once

#include <Python.h>

#include "traceback/failure_location.h"

namespace tarvex {

// What an entry is made from, borrowed from the module state.
struct EntryContext {
    const char* function_name;  // "init tarvex"
    PyObject* globals;          // the module dictionary, the globals of the entry's frame
    PyObject* empty_tuple;
    PyObject* empty_bytes;
    PyObject* runtime_support;  // carries the `cline_in_traceback` switch; may be null
    PyObject* switch_name;      // the interned name "cline_in_traceback"
};

// Appends an entry for the failure location to the pending exception's traceback.
// Any failure on the way abandons the entry silently.
void add_traceback_entry(const FailureLocation& location, const EntryContext& context);

}  // namespace tarvex
