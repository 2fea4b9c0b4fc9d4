// A strong reference to a Python object that may be let go on any thread:
// without the interpreter lock the release is handed to the interpreter's
// pending calls, so a transport thread never touches Python itself.
#pragma once

#include <Python.h>

#include <utility>

namespace tavox::py::owned {

class Owned {
public:
    Owned() = default;
    // Takes a new reference; the interpreter lock must be held.
    static Owned borrow(PyObject* o) {
        Py_XINCREF(o);
        return Owned(o);
    }
    static Owned steal(PyObject* o) { return Owned(o); }
    Owned(Owned&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            release();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { release(); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit Owned(PyObject* o) : object_(o) {}
    void release();

    PyObject* object_ = nullptr;
};

}  // namespace tavox::py::owned
