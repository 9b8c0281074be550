// skimage.measure.compare_ssim called through the interpreter with fuzzed
// arguments: images of every element type and rank the backend's array object
// carries (empty extents too), other buffer exporters (bytearray, array.array),
// things that are no image at all, extra positional arguments, and keywords,
// known and unknown, bound to numbers, flags, None, text and containers. Warnings
// are ignored or raised as errors. Whatever the arguments, the call returns a
// score (with its map when full is true) or raises, leaves no exception behind
// on success, and gives every reference it borrowed back.
#include <Python.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "backend/array/ndarray.h"
#include "backend/skimage/compare_ssim.h"
#include "backend/skimage/score_float.h"
#include "capi/ref.h"
#include "tests/fuzz/fuzz_environment.h"

using tarvex::Ref;

namespace {

// Keyword names: compare_ssim's own, its misspellings and one of another function.
const char* const kKeywords[] = {
    "win_size", "gradient", "data_range", "multichannel",          "gaussian_weights",
    "full",     "K1",       "K2",         "use_sample_covariance", "sigma",
    "X",        "Y",        "k1",         "channel_axis"};

// Values a keyword or extra argument can be bound to, made once.
std::vector<PyObject*> value_pool;
PyObject* set_warnings_ignored = nullptr;
PyObject* set_warnings_errors = nullptr;

PyObject* evaluated(const char* expression) {
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    PyObject* value = PyRun_String(expression, Py_eval_input, globals, globals);
    if (value == nullptr) {
        PyErr_Print();
        fuzz::fail(expression);
    }
    return value;
}

void make_pool() {
    const char* const expressions[] = {"None",
                                       "True",
                                       "False",
                                       "0",
                                       "1",
                                       "2",
                                       "3",
                                       "4",
                                       "5",
                                       "7",
                                       "9",
                                       "11",
                                       "-1",
                                       "-7",
                                       "2**70",
                                       "-2**70",
                                       "7L",
                                       "0.5",
                                       "7.0",
                                       "255.0",
                                       "1e308",
                                       "-0.0",
                                       "float('nan')",
                                       "float('inf')",
                                       "float('-inf')",
                                       "'7'",
                                       "u'x'",
                                       "[]",
                                       "(7,)",
                                       "{}",
                                       "object()",
                                       "__import__('array').array('d', [1.0, 2.0])",
                                       "bytearray(b'abc')"};
    for (const char* expression : expressions) value_pool.push_back(evaluated(expression));
    PyRun_SimpleString("import warnings");
    // One filter in place of all (simplefilter would add one more every time).
    set_warnings_ignored = evaluated(
        "lambda: warnings.filters.__setslice__(0, 99, [('ignore', None, Warning, None, 0)])");
    set_warnings_errors = evaluated(
        "lambda: warnings.filters.__setslice__(0, 99, [('error', None, Warning, None, 0)])");
}

PyObject* pooled_value(FuzzedDataProvider& fuzz) {
    return value_pool[fuzz.ConsumeIntegralInRange<std::size_t>(0, value_pool.size() - 1)];
}

const DType kDTypes[] = {DType::uint8, DType::int8,    DType::uint16, DType::int16,
                         DType::int32, DType::float32, DType::float64};

// An array of the backend's type, filled with fuzzed bytes.
Ref fuzzed_array(FuzzedDataProvider& fuzz, DType dtype, int ndim, const Py_ssize_t* shape) {
    Ref array = Ref::steal(ndarray_new(dtype, ndim, shape));
    if (!array) {
        PyErr_Clear();
        return array;
    }
    const std::vector<std::uint8_t> bytes =
        fuzz.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(ndarray_nbytes(array.get())));
    if (!bytes.empty()) {
        auto* data = static_cast<std::uint8_t*>(ndarray_data(array.get()));
        for (Py_ssize_t k = 0; k < ndarray_nbytes(array.get()); ++k)
            data[k] = bytes[static_cast<std::size_t>(k) % bytes.size()];
    }
    return array;
}

struct Shape {
    DType dtype;
    int ndim;
    Py_ssize_t extents[kNdArrayMaxDims];
};

Shape fuzzed_shape(FuzzedDataProvider& fuzz) {
    Shape shape;
    shape.dtype = fuzz.PickValueInArray(kDTypes);
    // Mostly what compare_ssim takes (2 or 3 axes), sometimes any rank.
    shape.ndim = fuzz.ConsumeBool() ? 3 : fuzz.ConsumeIntegralInRange(1, kNdArrayMaxDims);
    for (int axis = 0; axis < kNdArrayMaxDims; ++axis)
        shape.extents[axis] = fuzz.ConsumeIntegralInRange(0, axis < 2 ? 20 : 5);
    return shape;
}

// An image argument: usually an array, sometimes something else.
Ref image_argument(FuzzedDataProvider& fuzz, const Shape& shape) {
    if (fuzz.ConsumeIntegralInRange(0, 15) == 0) return Ref::borrow(pooled_value(fuzz));
    return fuzzed_array(fuzz, shape.dtype, shape.ndim, shape.extents);
}

// Objects the interpreter shares and keeps references to on its own (the
// warnings registry stores True, for one), so their counts prove nothing.
bool shared(PyObject* object) {
    if (object == Py_None || PyBool_Check(object)) return true;
    if (PyInt_Check(object)) return PyInt_AS_LONG(object) >= -5 && PyInt_AS_LONG(object) <= 256;
    if (PyString_Check(object) || PyUnicode_Check(object)) return PyObject_Length(object) <= 1;
    return false;
}

bool is_score(PyObject* object) {
    return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(score_float_type()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    if (!ndarray_ready() || !score_float_ready()) {
        PyErr_Print();
        fuzz::fail("the array and score types could not be readied");
    }
    make_pool();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fuzz(data, size);
    Ref warn_setting = Ref::steal(PyObject_CallObject(
        fuzz.ConsumeBool() ? set_warnings_ignored : set_warnings_errors, nullptr));
    if (!warn_setting) fuzz::fail("the warnings filter could not be set");

    Shape x_shape = fuzzed_shape(fuzz);
    Shape y_shape = x_shape;
    if (fuzz.ConsumeIntegralInRange(0, 5) == 0) y_shape = fuzzed_shape(fuzz);
    if (fuzz.ConsumeIntegralInRange(0, 3) == 0) y_shape.dtype = fuzz.PickValueInArray(kDTypes);
    Ref x = image_argument(fuzz, x_shape);
    Ref y = fuzz.ConsumeIntegralInRange(0, 7) == 0 ? Ref::borrow(x.get())
                                                   : image_argument(fuzz, y_shape);
    if (!x || !y) return 0;

    std::vector<PyObject*> borrowed = {x.get(), y.get()};
    const int extra =
        fuzz.ConsumeIntegralInRange(0, 15) == 0 ? fuzz.ConsumeIntegralInRange(1, 8) : 0;
    for (int k = 0; k < extra; ++k) borrowed.push_back(pooled_value(fuzz));
    Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(borrowed.size())));
    if (!args) fuzz::fail("no argument tuple");
    for (std::size_t k = 0; k < borrowed.size(); ++k) {
        Py_INCREF(borrowed[k]);
        PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(k), borrowed[k]);
    }

    Ref kwargs;
    const int keyword_count = fuzz.ConsumeIntegralInRange(0, 6);
    if (keyword_count > 0) {
        kwargs = Ref::steal(PyDict_New());
        if (!kwargs) fuzz::fail("no keyword dictionary");
        for (int k = 0; k < keyword_count; ++k) {
            PyObject* value = pooled_value(fuzz);
            // Now and then a key that is no string, as a C caller may pass.
            if (fuzz.ConsumeIntegralInRange(0, 31) == 0) {
                PyDict_SetItem(kwargs.get(), value_pool[4], value);
            } else {
                PyDict_SetItemString(kwargs.get(), fuzz.PickValueInArray(kKeywords), value);
            }
        }
    }

    std::vector<Py_ssize_t> counts;
    for (PyObject* object : value_pool) counts.push_back(Py_REFCNT(object));
    const Py_ssize_t x_count = Py_REFCNT(x.get());
    const Py_ssize_t y_count = Py_REFCNT(y.get());

    PyObject* result = compare_ssim(nullptr, args.get(), kwargs.get());
    if (result == nullptr) {
        if (!PyErr_Occurred()) fuzz::fail("failed without an exception");
        PyErr_Clear();
    } else {
        if (PyErr_Occurred()) fuzz::fail("succeeded with an exception pending");
        const bool scored =
            is_score(result) ||
            (PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 2 &&
             is_score(PyTuple_GET_ITEM(result, 0)) && ndarray_check(PyTuple_GET_ITEM(result, 1)));
        if (!scored) fuzz::fail("the result is neither a score nor (score, map)");
        Py_DECREF(result);
    }
    if (Py_REFCNT(x.get()) != x_count || Py_REFCNT(y.get()) != y_count)
        fuzz::fail("the images' reference counts changed");
    for (std::size_t k = 0; k < value_pool.size(); ++k)
        if (!shared(value_pool[k]) && Py_REFCNT(value_pool[k]) != counts[k])
            fuzz::fail("an argument's reference count changed");
    return 0;
}
