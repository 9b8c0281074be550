#include "module/version_check.h"

#include <Python.h>

#include "module/state.h"

namespace tarvex {

int check_interpreter_version() {
    // Only "M.m" is compared: the characters at positions 0 and 2.
    char compiled[4];
    char running[4];
    PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    PyOS_snprintf(running, sizeof running, "%s", Py_GetVersion());
    if (compiled[0] == running[0] && compiled[2] == running[2]) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiled, kModuleName, running);
    return PyErr_WarnEx(nullptr, message, 1);
}

}  // namespace tarvex
