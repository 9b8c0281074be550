#include "module/statements.h"

#include "module/state.h"
#include "operations/operations.h"

namespace tarvex {
namespace {

using ops::lookup_global;

// Binds a module global; the statement then releases its own reference.
int store(const ProcessRef& name, const Ref& value) {
    return PyDict_SetItem(state.dict.get(), name.get(), value.get());
}

int import_sys(int line) {
    Ref sys = ops::import_module(state.names.sys.get(), nullptr, -1);
    TARVEX_CHECK(sys);
    TARVEX_CHECK(store(state.names.sys, sys) == 0);
    return 0;
}

int import_cv2(int line) {
    Ref cv2 = ops::import_module(state.names.cv2.get(), nullptr, -1);
    TARVEX_CHECK(cv2);
    TARVEX_CHECK(store(state.names.cv2, cv2) == 0);
    return 0;
}

int import_compare_ssim(int line) {
    Ref from_list = Ref::steal(PyList_New(1));
    TARVEX_CHECK(from_list);
    Py_INCREF(state.names.compare_ssim.get());
    PyList_SET_ITEM(from_list.get(), 0, state.names.compare_ssim.get());
    Ref measure = ops::import_module(state.names.skimage_measure.get(), from_list.get(), -1);
    from_list.reset();
    TARVEX_CHECK(measure);
    Ref compare_ssim = ops::import_from(measure.get(), state.names.compare_ssim.get());
    TARVEX_CHECK(compare_ssim);
    TARVEX_CHECK(store(state.names.compare_ssim, compare_ssim) == 0);
    return 0;
}

// img_file_N = sys.argv[N]
int take_path(int line, Py_ssize_t index, const ProcessRef& target) {
    Ref sys = lookup_global(state.names.sys.get());
    TARVEX_CHECK(sys);
    Ref argv = ops::get_attribute(sys.get(), state.names.argv.get());
    sys.reset();
    TARVEX_CHECK(argv);
    Ref path = ops::get_item(argv.get(), index);
    argv.reset();
    TARVEX_CHECK(path);
    TARVEX_CHECK(store(target, path) == 0);
    return 0;
}

int take_first_path(int line) {
    return take_path(line, 1, state.names.img_file_1);
}
int take_second_path(int line) {
    return take_path(line, 2, state.names.img_file_2);
}

// im_inp_N = cv2.imread(img_file_N)
int load_image(int line, const ProcessRef& path_name, const ProcessRef& target) {
    Ref cv2 = lookup_global(state.names.cv2.get());
    TARVEX_CHECK(cv2);
    Ref imread = ops::get_attribute(cv2.get(), state.names.imread.get());
    cv2.reset();
    TARVEX_CHECK(imread);
    Ref path = lookup_global(path_name.get());
    TARVEX_CHECK(path);
    Ref image = ops::call_one(imread.get(), path.get());
    imread.reset();
    path.reset();
    TARVEX_CHECK(image);
    TARVEX_CHECK(store(target, image) == 0);
    return 0;
}

int load_first_image(int line) {
    return load_image(line, state.names.img_file_1, state.names.im_inp_1);
}
int load_second_image(int line) {
    return load_image(line, state.names.img_file_2, state.names.im_inp_2);
}

// im_resize_N = cv2.resize(im_inp_N, (256, 256))
int scale_image(int line, const ProcessRef& image_name, const ProcessRef& target) {
    Ref cv2 = lookup_global(state.names.cv2.get());
    TARVEX_CHECK(cv2);
    Ref resize = ops::get_attribute(cv2.get(), state.names.resize.get());
    cv2.reset();
    TARVEX_CHECK(resize);
    Ref image = lookup_global(image_name.get());
    TARVEX_CHECK(image);
    Ref args = Ref::steal(PyTuple_New(2));
    TARVEX_CHECK(args);
    PyTuple_SET_ITEM(args.get(), 0, image.release());
    PyTuple_SET_ITEM(args.get(), 1, Ref::borrow(state.pair_256.get()).release());
    Ref scaled = ops::call(resize.get(), args.get(), nullptr);
    resize.reset();
    args.reset();
    TARVEX_CHECK(scaled);
    TARVEX_CHECK(store(target, scaled) == 0);
    return 0;
}

int scale_first_image(int line) {
    return scale_image(line, state.names.im_inp_1, state.names.im_resize_1);
}
int scale_second_image(int line) {
    return scale_image(line, state.names.im_inp_2, state.names.im_resize_2);
}

// ssim = compare_ssim(im_resize_1, im_resize_2, multichannel=True)
int compare_images(int line) {
    Ref compare_ssim = lookup_global(state.names.compare_ssim.get());
    TARVEX_CHECK(compare_ssim);
    Ref first = lookup_global(state.names.im_resize_1.get());
    TARVEX_CHECK(first);
    Ref second = lookup_global(state.names.im_resize_2.get());
    TARVEX_CHECK(second);
    Ref args = Ref::steal(PyTuple_New(2));
    TARVEX_CHECK(args);
    PyTuple_SET_ITEM(args.get(), 0, first.release());
    PyTuple_SET_ITEM(args.get(), 1, second.release());
    Ref kwargs = Ref::steal(PyDict_New());
    TARVEX_CHECK(kwargs);
    TARVEX_CHECK(PyDict_SetItem(kwargs.get(), state.names.multichannel.get(), Py_True) == 0);
    Ref score = ops::call(compare_ssim.get(), args.get(), kwargs.get());
    compare_ssim.reset();
    args.reset();
    kwargs.reset();
    TARVEX_CHECK(score);
    TARVEX_CHECK(store(state.names.ssim, score) == 0);
    return 0;
}

// print ssim
int print_score(int line) {
    Ref score = lookup_global(state.names.ssim.get());
    TARVEX_CHECK(score);
    TARVEX_CHECK(ops::print_line(score.get()) == 0);
    return 0;
}

struct Statement {
    int script_line;
    int (*run)(int line);
};

// Script lines 4, 7, 10 and 13 hold no statement.
constexpr Statement kStatements[] = {
    {1, import_sys},        {2, import_cv2},         {3, import_compare_ssim},
    {5, take_first_path},   {6, take_second_path},   {8, load_first_image},
    {9, load_second_image}, {11, scale_first_image}, {12, scale_second_image},
    {14, compare_images},   {15, print_score},
};

}  // namespace

int run_statements() {
    for (const Statement& statement : kStatements) {
        if (statement.run(statement.script_line) != 0) return -1;
    }
    return 0;
}

}  // namespace tarvex
