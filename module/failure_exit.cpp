#include "module/failure_exit.h"

#include <Python.h>

#include "module/state.h"
#include "traceback/traceback_entry.h"

namespace tarvex {
namespace {

// The interpreter keeps a module whose initialisation failed in its module table,
// and a later import would hand that half-built module out as if it had succeeded.
// Take it out so that the next import runs the entry function again; keep our own
// reference so that its dictionary stays intact for whoever inspects the traceback.
void abandon_module() {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* registered = PyDict_GetItemString(modules, kModuleName);
    if (registered == state.module.get()) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyDict_DelItemString(modules, kModuleName) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    state.abandoned_module = state.module.take();
}

void add_entry_for_failure() {
    const EntryContext context = {
        kEntryFunctionName,          state.dict.get(),
        state.empty_tuple.get(),     state.empty_bytes.get(),
        state.runtime_support.get(), state.names.cline_in_traceback.get(),
    };
    add_traceback_entry(failure, context);
}

}  // namespace

void failure_exit() {
    // The failing step's temporaries were released when it returned.
    if (state.module) {
        if (state.dict) add_entry_for_failure();
        abandon_module();
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, kEntryFunctionName);
    }
}

}  // namespace tarvex
