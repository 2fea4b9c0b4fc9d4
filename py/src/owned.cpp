#include "owned.hpp"

namespace tavox::py::owned {

namespace {

int decref(void* object) {
    Py_DECREF(static_cast<PyObject*>(object));
    return 0;
}

}  // namespace

void Owned::release() {
    PyObject* o = std::exchange(object_, nullptr);
    if (!o) return;
    if (PyGILState_Check()) {
        Py_DECREF(o);
    } else if (Py_AddPendingCall(decref, o) != 0) {
        // The queue of pending calls is full: a leak beats a release without the lock.
    }
}

}  // namespace tavox::py::owned
