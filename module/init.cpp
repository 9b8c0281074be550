// The entry function the interpreter calls when a script imports tarvex.
#include <Python.h>
#include <frameobject.h>

#include "module/failure_exit.h"
#include "module/names.h"
#include "module/state.h"
#include "module/statements.h"
#include "module/version_check.h"

namespace tarvex {

ModuleState state;
FailureLocation failure;

namespace {

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Set-up steps fail at script line 1, the pair constant at line 11 (its first use).
constexpr int kSetUpLine = 1;
constexpr int kPairFirstUseLine = 11;

// Takes a reference of our own to a borrowed result; true when there was one.
bool hold(ProcessRef& member, PyObject* borrowed) {
    member = Ref::borrow(borrowed);
    return static_cast<bool>(member);
}

int create_module() {
    int line = kSetUpLine;
    TARVEX_CHECK(hold(state.module, Py_InitModule4(kModuleName, no_methods, nullptr, nullptr,
                                                   PYTHON_API_VERSION)));
    // The module of an earlier failed attempt has been replaced in the module table.
    state.abandoned_module.reset();
    TARVEX_CHECK(hold(state.dict, PyModule_GetDict(state.module.get())));
    TARVEX_CHECK(hold(state.builtins, PyImport_AddModule("__builtin__")));
    TARVEX_CHECK(hold(state.runtime_support, PyImport_AddModule(kRuntimeSupportModuleName)));
    TARVEX_CHECK(PyObject_SetAttrString(state.module.get(), "__builtins__", state.builtins.get()) ==
                 0);
    return 0;
}

int initialise() {
    int line = kSetUpLine;
    TARVEX_CHECK(check_interpreter_version() == 0);
    // f_localsplus is the frame's last member, a variable-length array.
    state.frame_fast_locals_offset =
        PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*));
    state.empty_tuple = Ref::steal(PyTuple_New(0));
    TARVEX_CHECK(state.empty_tuple);
    state.empty_bytes = Ref::steal(PyString_FromStringAndSize("", 0));
    TARVEX_CHECK(state.empty_bytes);
    if (create_module() != 0) return -1;
    TARVEX_CHECK(build_names() == 0);
    state.int_256 = Ref::steal(PyInt_FromLong(256));
    TARVEX_CHECK(state.int_256);
    {
        int line = kPairFirstUseLine;
        state.pair_256 = Ref::steal(PyTuple_Pack(2, state.int_256.get(), state.int_256.get()));
        TARVEX_CHECK(state.pair_256);
    }
    if (run_statements() != 0) return -1;
    Ref test = Ref::steal(PyDict_New());
    TARVEX_CHECK(test);
    TARVEX_CHECK(PyDict_SetItem(state.dict.get(), state.names.test.get(), test.get()) == 0);
    return 0;
}

}  // namespace
}  // namespace tarvex

extern "C" __attribute__((visibility("default"))) void inittarvex() {
    if (tarvex::initialise() != 0) tarvex::failure_exit();
}
