// _tarvex_image_from_bytes: an image made from pixels computed in Python, for the
// command's pictures where no numpy exists to shape them.
#include <cstring>

#include "backend/array/ndarray.h"
#include "backend/cv2/functions.h"

PyObject* cv2_image_from_bytes(PyObject*, PyObject* args) {
    Py_buffer data = {};
    Py_ssize_t shape[3] = {};
    if (!PyArg_ParseTuple(args, "s*nnn:_tarvex_image_from_bytes", &data, &shape[0], &shape[1],
                          &shape[2]))
        return nullptr;
    const Py_ssize_t length = data.len;
    // The division first, so that the product checked cannot overflow.
    const bool fits = shape[0] > 0 && shape[1] > 0 && shape[2] > 0 &&
                      length / shape[0] / shape[1] == shape[2] &&
                      shape[0] * shape[1] * shape[2] == length;
    if (!fits) {
        PyBuffer_Release(&data);
        PyErr_SetString(PyExc_ValueError,
                        "_tarvex_image_from_bytes: the bytes are not height x width x channels");
        return nullptr;
    }
    PyObject* image = ndarray_new(DType::uint8, 3, shape);
    if (image != nullptr) std::memcpy(ndarray_data(image), data.buf, static_cast<size_t>(length));
    PyBuffer_Release(&data);
    return image;
}
