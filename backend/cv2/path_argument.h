// Reading a file name argument the way OpenCV's binding does.
#pragma once

#include <Python.h>

#include <string>

// The path's bytes: a str as it is, a unicode string in the file system's
// encoding, None as the empty path. False with TypeError (or the encoding's
// error) for anything else.
bool path_argument(PyObject* object, const char* name, std::string* path);
