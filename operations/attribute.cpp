#include "operations/operations.h"

namespace tarvex::ops {

Ref get_attribute(PyObject* object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro != nullptr) return Ref::steal(type->tp_getattro(object, name));
    if (type->tp_getattr != nullptr) {
        return Ref::steal(type->tp_getattr(object, PyString_AS_STRING(name)));
    }
    return Ref::steal(PyObject_GetAttr(object, name));
}

}  // namespace tarvex::ops
