// The project's version in the module file, as a what(1)-style string that
// `tarvex --version` reads from the file it would load. It is no attribute of the
// module: importing the module behaves as it did.
#ifndef TARVEX_VERSION
#error "TARVEX_VERSION is defined by the build (the CMake project version)"
#endif

extern "C" __attribute__((used, visibility("hidden"))) const char tarvex_version_tag[] =
    "@(#)tarvex " TARVEX_VERSION;
