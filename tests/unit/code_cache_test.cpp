// The traceback code cache on its own, in an embedded interpreter.
#include "traceback/code_cache.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace tarvex {
namespace {

class Interpreter : public ::testing::Environment {
  public:
    void SetUp() override { Py_InitializeEx(0); }
};

const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// A distinct code object; the cache only holds and hands back references to it.
PyCodeObject* new_code() {
    return reinterpret_cast<PyCodeObject*>(Py_CompileString("pass", "cache-test", Py_file_input));
}

TEST(CodeCache, MissesBeforeAnyInsertionAndNeverStoresKeyZero) {
    CodeCache cache;
    EXPECT_FALSE(cache.lookup(5));
    EXPECT_FALSE(cache.lookup(0));
    PyCodeObject* code = new_code();
    const Py_ssize_t before = Py_REFCNT(code);
    cache.insert(0, code);
    EXPECT_EQ(cache.size(), 0);
    EXPECT_FALSE(cache.lookup(0));
    EXPECT_EQ(Py_REFCNT(code), before);
    Py_DECREF(code);
}

TEST(CodeCache, HoldsOneReferenceAndHandsOutNewOnes) {
    CodeCache cache;
    PyCodeObject* code = new_code();
    const Py_ssize_t before = Py_REFCNT(code);
    cache.insert(14, code);
    EXPECT_EQ(Py_REFCNT(code), before + 1);
    {
        Ref found = cache.lookup(14);
        ASSERT_EQ(found.get(), reinterpret_cast<PyObject*>(code));
        EXPECT_EQ(Py_REFCNT(code), before + 2);
    }
    EXPECT_EQ(Py_REFCNT(code), before + 1);
    EXPECT_FALSE(cache.lookup(13));
    EXPECT_FALSE(cache.lookup(15));
    Py_DECREF(code);
}

TEST(CodeCache, ReplacingAKeyReleasesTheOldCodeObject) {
    CodeCache cache;
    PyCodeObject* first = new_code();
    PyCodeObject* second = new_code();
    cache.insert(-40, first);
    const Py_ssize_t first_held = Py_REFCNT(first);
    cache.insert(-40, second);
    EXPECT_EQ(Py_REFCNT(first), first_held - 1);
    EXPECT_EQ(cache.lookup(-40).get(), reinterpret_cast<PyObject*>(second));
    EXPECT_EQ(cache.size(), 1);
    Py_DECREF(first);
    Py_DECREF(second);
}

// Keys on both sides of 0, in an order that exercises the search, the fast path
// past the last key and growth well beyond the first block.
TEST(CodeCache, ManyKeysInAnyOrderAllFoundAgain) {
    std::vector<int> keys(300);
    std::iota(keys.begin(), keys.end(), -150);
    keys.erase(std::find(keys.begin(), keys.end(), 0));
    std::mt19937 shuffle_with(7);
    std::shuffle(keys.begin(), keys.end(), shuffle_with);
    // Then a run of ascending keys past all of them.
    for (int k = 1000; k < 1100; ++k) keys.push_back(k);

    CodeCache cache;
    std::vector<PyCodeObject*> codes;
    for (int key : keys) {
        codes.push_back(new_code());
        cache.insert(key, codes.back());
    }
    ASSERT_EQ(cache.size(), static_cast<std::int32_t>(keys.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(cache.lookup(keys[i]).get(), reinterpret_cast<PyObject*>(codes[i]))
            << "key " << keys[i];
    }
    for (int absent : {-151, 150, 999, 1100, 500}) EXPECT_FALSE(cache.lookup(absent)) << absent;
    for (PyCodeObject* code : codes) Py_DECREF(code);
}

}  // namespace
}  // namespace tarvex
