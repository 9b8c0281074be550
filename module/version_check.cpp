#include "module/version_check.h"

#include <Python.h>

#include "module/state.h"

namespace tarvex {
namespace {

#define TARVEX_TEXT(x) #x
#define TARVEX_VERSION_TEXT(major, minor) TARVEX_TEXT(major) "." TARVEX_TEXT(minor)
// The interpreter version the module was built for, "2.7".
constexpr char kCompiledVersion[] = TARVEX_VERSION_TEXT(PY_MAJOR_VERSION, PY_MINOR_VERSION);
static_assert(sizeof kCompiledVersion == 4, "a one-digit major and minor version");

}  // namespace

int check_interpreter_version() {
    // The running version's first three characters; only positions 0 and 2 are
    // compared, so "2.7" and "2x7" match and "2.6" does not.
    char running[4] = {};
    const char* full = Py_GetVersion();
    for (int i = 0; i < 3 && full[i] != '\0'; ++i) running[i] = full[i];
    if (kCompiledVersion[0] == running[0] && kCompiledVersion[2] == running[2]) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  kCompiledVersion, kModuleName, running);
    return PyErr_WarnEx(nullptr, message, 1);
}

}  // namespace tarvex
