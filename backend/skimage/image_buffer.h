// An image argument seen through the buffer protocol: an array of one of the
// array library's element types, with a shape and strides, held for as long as this object lives.
#pragma once

#include <Python.h>

#include "backend/array/ndarray.h"

class ImageBuffer {
  public:
    ImageBuffer() = default;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    ~ImageBuffer();

    // Takes a view of `object`; false with TypeError set when it is not an
    // array of an element type the array library knows. `name` names the argument in messages.
    bool acquire(PyObject* object, const char* name);

    DType dtype() const { return dtype_; }
    int ndim() const { return view_.ndim; }
    Py_ssize_t extent(int axis) const { return view_.shape[axis]; }
    // Byte stride of an axis.
    Py_ssize_t stride(int axis) const { return strides_[axis]; }
    const void* data() const { return view_.buf; }
    bool same_shape(const ImageBuffer& other) const;

  private:
    Py_buffer view_ = {};
    bool held_ = false;
    DType dtype_ = DType::uint8;
    Py_ssize_t strides_[kNdArrayMaxDims] = {};
};
