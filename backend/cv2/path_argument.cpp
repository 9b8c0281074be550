#include "backend/cv2/path_argument.h"

#include "capi/ref.h"

using tarvex::Ref;

bool path_argument(PyObject* object, const char* name, std::string* path) {
    path->clear();
    if (object == Py_None) return true;
    Ref bytes;
    if (PyUnicode_Check(object)) {
        bytes =
            Ref::steal(PyUnicode_AsEncodedString(object, Py_FileSystemDefaultEncoding, "strict"));
        if (!bytes) return false;
        object = bytes.get();
    }
    if (!PyString_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Can't convert object of type '%.100s' to 'str' for '%s'",
                     Py_TYPE(object)->tp_name, name);
        return false;
    }
    path->assign(PyString_AS_STRING(object), static_cast<size_t>(PyString_GET_SIZE(object)));
    return true;
}
