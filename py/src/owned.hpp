// A strong reference to a Python object that may be let go on any thread:
// without the interpreter lock the release is handed to the interpreter's
// pending calls, so a transport thread never touches Python itself.
#pragma once

#include <Python.h>

#include <memory>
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

// A share of a native object whose destruction touches Python (it holds
// Python references), let go like `Owned`: without the interpreter lock the
// release waits for the interpreter's pending calls.
template <class T>
class Share {
public:
    Share() = default;
    explicit Share(std::shared_ptr<T> p) : p_(std::move(p)) {}
    Share(Share&&) noexcept = default;
    Share& operator=(Share&& other) noexcept {
        if (this != &other) {
            release();
            p_ = std::move(other.p_);
        }
        return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    const std::shared_ptr<T>& get() const { return p_; }
    T* operator->() const { return p_.get(); }
    explicit operator bool() const { return bool(p_); }

private:
    void release() {
        if (!p_) return;
        if (PyGILState_Check()) {
            p_.reset();
            return;
        }
        auto* left = new std::shared_ptr<T>(std::move(p_));
        if (Py_AddPendingCall(
                [](void* q) {
                    delete static_cast<std::shared_ptr<T>*>(q);
                    return 0;
                },
                left) != 0) {
            // The queue of pending calls is full: a leak beats a release without the lock.
        }
    }

    std::shared_ptr<T> p_;
};

}  // namespace tavox::py::owned
