// A Python 2.7 interpreter whose version text comes from the environment.
//
//   TARVEX_HOST_VERSION=TEXT version_host [python options] script [args...]
//
// The executable exports its own Py_GetVersion, which an extension module loaded
// into it binds to ahead of libpython's, so the module's version check sees TEXT.
// Everything else, sys.version included, is the real interpreter's.
#include <Python.h>

#include <cstdio>
#include <cstdlib>

namespace {

const char* host_version() {
    static const char* const text = std::getenv("TARVEX_HOST_VERSION");
    return text;
}

}  // namespace

extern "C" const char* Py_GetVersion() {
    return host_version();
}

int main(int argc, char** argv) {
    if (host_version() == nullptr) {
        std::fprintf(stderr,
                     "version_host: set TARVEX_HOST_VERSION to the version text to report\n");
        return 2;
    }
    // The system interpreter's name, so that sys.prefix and the library path
    // are found as for /usr/bin/python2.7 rather than from this executable's folder.
    static char program_name[] = "/usr/bin/python2.7";
    Py_SetProgramName(program_name);
    return Py_Main(argc, argv);
}
