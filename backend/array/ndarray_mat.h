// Arrays and cv::Mat, both ways, without copying pixels where it can be helped.
// Header-only, so the array library itself needs no OpenCV.
#pragma once

#include <new>
#include <opencv2/core/mat.hpp>

#include "backend/array/ndarray.h"

// The DType of an OpenCV depth (CV_8U ... CV_64F); false for one arrays do not hold.
inline bool ndarray_dtype_of_depth(int depth, DType* dtype) {
    if (depth < CV_8U || depth > CV_64F) return false;
    *dtype = static_cast<DType>(depth);
    return true;
}

inline int ndarray_depth_of_dtype(DType dtype) {
    return static_cast<int>(dtype);
}

// A Mat header over an H x W or H x W x C array's storage (C up to CV_CN_MAX);
// valid while the array lives. An empty Mat for any other shape.
inline cv::Mat ndarray_as_mat(PyObject* array) {
    const int ndim = ndarray_ndim(array);
    const Py_ssize_t* shape = ndarray_shape(array);
    if (ndim < 2 || ndim > 3) return cv::Mat();
    const Py_ssize_t channels = ndim == 3 ? shape[2] : 1;
    if (channels < 1 || channels > CV_CN_MAX || shape[0] > INT_MAX || shape[1] > INT_MAX)
        return cv::Mat();
    const int type =
        CV_MAKETYPE(ndarray_depth_of_dtype(ndarray_dtype(array)), static_cast<int>(channels));
    return cv::Mat(static_cast<int>(shape[0]), static_cast<int>(shape[1]), type,
                   ndarray_data(array), static_cast<size_t>(ndarray_strides(array)[0]));
}

// An H x W x C array (H x W for one channel, as OpenCV's binding gives) of a
// Mat's pixels. A continuous Mat's storage is shared, kept alive by the array;
// any other Mat is copied. Raises TypeError for a depth arrays do not hold.
inline PyObject* ndarray_from_mat(const cv::Mat& mat) {
    DType dtype;
    if (mat.dims != 2 || !ndarray_dtype_of_depth(mat.depth(), &dtype)) {
        PyErr_SetString(PyExc_TypeError, "cannot make an array of this image type");
        return nullptr;
    }
    const Py_ssize_t shape[3] = {mat.rows, mat.cols, mat.channels()};
    const int ndim = mat.channels() == 1 ? 2 : 3;
    cv::Mat* owner = new (std::nothrow) cv::Mat();
    if (owner == nullptr) return PyErr_NoMemory();
    try {
        *owner = mat.isContinuous() ? mat : mat.clone();
    } catch (...) {
        delete owner;
        return PyErr_NoMemory();
    }
    return ndarray_adopt(
        dtype, ndim, shape, owner->data, [](void* held) { delete static_cast<cv::Mat*>(held); },
        owner);
}
