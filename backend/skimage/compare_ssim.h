// skimage.measure.compare_ssim(X, Y, win_size=None, gradient=False,
// data_range=None, multichannel=False, gaussian_weights=False, full=False,
// **kwargs): the mean structural similarity with a uniform window, as
// scikit-image computes it; kwargs K1, K2, use_sample_covariance and sigma.
#pragma once

#include <Python.h>

PyObject* compare_ssim(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kCompareSsimDoc[];
