// Owning references to interpreter objects, shared by every part of the project.
#pragma once

#include <Python.h>

#include <utility>

namespace tarvex {

// Holds one counted reference and releases it when it goes out of scope or is
// replaced. A null Ref is the interpreter's failure result: the pending exception
// says why.
class Ref {
  public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        replace(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // Takes over a new reference (or null).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Takes a reference of its own to a borrowed object (or null).
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset() noexcept { replace(nullptr); }

  private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}

    // The old object is released last, after this Ref already shows the new one,
    // so that code run by its deallocation never sees a dangling member.
    void replace(PyObject* object) noexcept {
        PyObject* old = std::exchange(object_, object);
        Py_XDECREF(old);
    }

    PyObject* object_ = nullptr;
};

// A reference held for the rest of the process. Replacing it releases the old
// object; nothing releases it at exit, when the interpreter may already be gone.
// Trivially destructible, so holders of it need no code at load or exit time.
class ProcessRef {
  public:
    constexpr ProcessRef() = default;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;

    ProcessRef& operator=(Ref&& object) noexcept {
        PyObject* old = std::exchange(object_, object.release());
        Py_XDECREF(old);
        return *this;
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives the reference up to the caller, leaving this empty.
    Ref take() noexcept { return Ref::steal(std::exchange(object_, nullptr)); }
    void reset() noexcept { *this = Ref(); }

  private:
    PyObject* object_ = nullptr;
};

}  // namespace tarvex
