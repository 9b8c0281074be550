#include "traceback/traceback_entry.h"

#include <frameobject.h>

#include "capi/ref.h"
#include "traceback/code_cache.h"
#include "traceback/source_line_switch.h"

namespace tarvex {
namespace {

// "init tarvex", or with the source place: "init tarvex (module/statements.cpp:42)".
Ref function_name(const char* function, const FailureLocation& location, int source_line) {
    if (source_line == 0) return Ref::steal(PyString_FromString(function));
    return Ref::steal(
        PyString_FromFormat("%s (%s:%d)", function, location.source_path, source_line));
}

// An empty code object that names the script file, the entry function and the line.
Ref make_code(const FailureLocation& location, int source_line, const EntryContext& context) {
    Ref file_name = Ref::steal(PyString_FromString(location.script_file));
    Ref name = function_name(context.function_name, location, source_line);
    if (!file_name || !name) return {};
    PyObject* empty = context.empty_tuple;
    return Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_New(0, 0, 0, 0, context.empty_bytes, empty, empty, empty, empty, empty,
                   file_name.get(), name.get(), location.script_line, context.empty_bytes)));
}

// The code object for this location, made once per key and then reused.
Ref cached_code(const FailureLocation& location, int source_line, const EntryContext& context) {
    const int key = source_line != 0 ? -source_line : location.script_line;
    Ref code = traceback_code_cache.lookup(key);
    if (code) return code;
    code = make_code(location, source_line, context);
    if (code) traceback_code_cache.insert(key, reinterpret_cast<PyCodeObject*>(code.get()));
    return code;
}

}  // namespace

void add_traceback_entry(const FailureLocation& location, const EntryContext& context) {
    PyThreadState* thread = PyThreadState_GET();
    int source_line = location.source_line;
    if (source_line != 0) {
        source_line = source_line_if_enabled(thread, source_line, context.runtime_support,
                                             context.switch_name);
    }
    Ref code = cached_code(location, source_line, context);
    if (!code) return;
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        thread, reinterpret_cast<PyCodeObject*>(code.get()), context.globals, nullptr)));
    if (!frame) return;
    // The line is the script's, with or without the source place in the name.
    reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = location.script_line;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace tarvex
