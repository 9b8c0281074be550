// Code objects of past traceback entries, kept for the life of the process so that
// a later failure at the same place reuses its code object.
#pragma once

#include <Python.h>

#include <cstdint>

#include "capi/ref.h"

namespace tarvex {

// A sorted array searched by halving; keys are unique and never 0. Allocation
// failures are silent: the caller's code object then serves its one entry only.
class CodeCache {
  public:
    constexpr CodeCache() = default;
    CodeCache(const CodeCache&) = delete;
    CodeCache& operator=(const CodeCache&) = delete;

    // The cached code object for a key, or a null Ref on a miss.
    Ref lookup(std::int32_t key) const;
    // Caches the code object under the key, replacing an older one.
    void insert(std::int32_t key, PyCodeObject* code);

    std::int32_t size() const { return count_; }

  private:
    struct Entry {
        PyCodeObject* code;  // owned
        std::int32_t key;
    };
    static constexpr std::int32_t kGrowth = 64;

    std::int32_t position_of(std::int32_t key) const;

    Entry* entries_ = nullptr;
    std::int32_t count_ = 0;
    std::int32_t capacity_ = 0;
};

// The cache the failure exit uses; never freed.
extern CodeCache traceback_code_cache;

}  // namespace tarvex
