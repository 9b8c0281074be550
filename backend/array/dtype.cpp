// The element types: names, sizes and format codes.
#include <cstring>

#include "backend/array/dtype_table.h"
#include "backend/array/ndarray.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "typestr entries say little-endian");

namespace {

// In DType order.
constexpr DTypeInfo kDTypes[] = {
    {"uint8", "B", "|u1", "u", 1},   {"int8", "b", "|i1", "i", 1},  {"uint16", "H", "<u2", "u", 2},
    {"int16", "h", "<i2", "i", 2},   {"int32", "i", "<i4", "i", 4}, {"float32", "f", "<f4", "f", 4},
    {"float64", "d", "<f8", "f", 8},
};
static_assert(sizeof kDTypes / sizeof kDTypes[0] == kDTypeCount, "one entry per DType");

}  // namespace

const DTypeInfo& dtype_info(DType dtype) {
    return kDTypes[static_cast<int>(dtype)];
}

Py_ssize_t dtype_itemsize(DType dtype) {
    return dtype_info(dtype).itemsize;
}
const char* dtype_name(DType dtype) {
    return dtype_info(dtype).name;
}
const char* dtype_format(DType dtype) {
    return dtype_info(dtype).format;
}

bool dtype_from_format(const char* format, DType* dtype) {
    if (format == nullptr) return false;
    // Native, standard and little-endian byte order are all this machine's own;
    // the codes used here have the same sizes in all three.
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    for (int i = 0; i < kDTypeCount; ++i) {
        if (std::strcmp(format, kDTypes[i].format) == 0) {
            *dtype = static_cast<DType>(i);
            return true;
        }
    }
    return false;
}
