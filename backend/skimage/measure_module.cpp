// The skimage.measure extension module: compare_ssim over the native SSIM kernel.
#include <Python.h>

#include "backend/array/ndarray.h"
#include "backend/skimage/compare_ssim.h"
#include "backend/skimage/score_float.h"

namespace {

PyMethodDef kFunctions[] = {
    {"compare_ssim", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(compare_ssim)),
     METH_VARARGS | METH_KEYWORDS, kCompareSsimDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void initmeasure() {
    if (!ndarray_ready() || !score_float_ready()) return;
    // Inside the package the interpreter names the module skimage.measure.
    PyObject* module = Py_InitModule3("measure", kFunctions,
                                      "Image similarity: compare_ssim, over a native kernel.");
    if (module == nullptr) return;
    Py_INCREF(score_float_type());
    PyModule_AddObject(module, "float64", score_float_type());
}
