/*
 * Drives two Python awaitables through the coroutine protocol: one forwards each step to the
 * iterator of a wrapped future, the other holds a value and ends its first step with a
 * StopIteration carrying it. The forwarding type makes that iterator lazily in `steps`, under the
 * object's mutex, and keeps it for the later steps, `throw_` and `close`. The last two first run
 * `abandon`, which acts only where a `give_up` is present. `add` has to run before `wrap`, `ask`
 * or `ready`, since these allocate from the type pointers it fills.
 */
#include "awaited.hpp"

namespace tavox::py::awaited {

namespace {

// The type is written against the C API: asyncio steps it once per await, and
// its last step ends with the StopIteration that carries the answer, which
// must not cost a C++ exception.
struct Object {
    PyObject_HEAD
    Awaited state;  // made in place: an ask makes one
};

PyTypeObject* type = nullptr;

Awaited& of(PyObject* self) { return reinterpret_cast<Object*>(self)->state; }

// The iterator of the future's __await__, made at the first step.
PyObject* steps(Awaited& a, bool& first) {
    std::lock_guard lock(a.mutex);
    // The flag tells `send` that this very step started the iterator.
    first = !a.iterator;
    if (first) {
        // The future's __await__, through its type's slot where it has one.
        PyObject* f = a.future.ptr();
        // Either way the result is a new reference, which the `steal` below takes over. On failure
        // the iterator stays empty, so a later step tries again.
        auto* slots = Py_TYPE(f)->tp_as_async;
        PyObject* it = slots && slots->am_await ? slots->am_await(f) : PyObject_CallMethod(f, "__await__", nullptr);
        if (!it) return nullptr;
        a.iterator = nb::steal(it);
    }
    // A borrowed pointer. It outlives the lock because the iterator, once set, is not replaced
    // before the object dies.
    return a.iterator.ptr();
}

// Cancels the future, then gives the ask up; without a `give_up` it does nothing. If the cancel
// raises, `give_up` does not run. Returns -1 with the Python error set.
int abandon(Awaited& a) {
    if (!a.give_up) return 0;
    try {
        a.future.attr("cancel")();
        a.give_up();
    } catch (nb::python_error& e) {
        // Puts the error back in the interpreter, since the callers are C slots that report
        // failure by a null return with an exception set.
        e.restore();
        return -1;
    }
    return 0;
}

// A null without an exception is a valid plain end for this slot, so the inner iterator's result
// passes through unchanged.
PyObject* next(PyObject* self) {
    bool first;
    PyObject* it = steps(of(self), first);
    if (!it) return nullptr;
    return Py_TYPE(it)->tp_iternext(it);
}

PyObject* send(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
    // In this calling convention `n` counts only positional arguments and keyword values follow
    // them in `args`. For send(value=5), `n` is 0, `named` is 1 and the 5 is in args[0], the same
    // place as for send(5).
    Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (n + named > 1) {
        PyErr_SetString(PyExc_TypeError, "send() takes one argument at most, value");
        return nullptr;
    }
    if (named && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "value") != 0) {
        PyErr_Format(PyExc_TypeError, "send() got an unexpected keyword argument '%U'", PyTuple_GET_ITEM(kwnames, 0));
        return nullptr;
    }
    n += named;
    bool first;
    PyObject* it = steps(of(self), first);
    if (!it) return nullptr;
    // An iterator just made has no point at which to receive a value, so the first step advances
    // it plainly and drops what was sent.
    if (first || n == 0) {
        PyObject* r = Py_TYPE(it)->tp_iternext(it);
        // Unlike the iternext slot, a method may not return null without an exception, so a plain
        // end becomes an explicit StopIteration.
        if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        return r;
    }
    PyObject* name = PyUnicode_FromString("send");
    PyObject* r = PyObject_CallMethodOneArg(it, name, args[0]);
    Py_DECREF(name);
    return r;
}

// The ask is given up before the exception enters the iterator. An object not stepped yet gets its
// iterator here, so that there is something to throw into; the arguments go on as they came.
PyObject* throw_(PyObject* self, PyObject* args) {
    if (abandon(of(self)) < 0) return nullptr;
    bool first;
    PyObject* it = steps(of(self), first);
    if (!it) return nullptr;
    PyObject* method = PyObject_GetAttrString(it, "throw");
    if (!method) return nullptr;
    PyObject* r = PyObject_Call(method, args, nullptr);
    Py_DECREF(method);
    return r;
}

PyObject* close(PyObject* self, PyObject*) {
    Awaited& a = of(self);
    if (abandon(a) < 0) return nullptr;
    // The pointer is read under the lock but called outside it, as closing can run Python code. An
    // object never stepped has no iterator, and close cancels the future instead of making one.
    PyObject* it;
    {
        std::lock_guard lock(a.mutex);
        it = a.iterator.ptr();
    }
    PyObject* r = it ? PyObject_CallMethod(it, "close", nullptr) : PyObject_CallMethod(a.future.ptr(), "cancel", nullptr);
    if (!r) return nullptr;
    Py_DECREF(r);
    Py_RETURN_NONE;
}

PyObject* itself(PyObject* self) { return Py_NewRef(self); }

// Untracking comes first, so that the collector cannot visit a half-destroyed object. The state
// was built by placement new, hence the explicit destructor call. An instance of a heap type owns
// a reference to its type, released last because `tp_free` is read from it.
void dealloc(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    reinterpret_cast<Object*>(self)->state.~Awaited();
    t->tp_free(self);
    Py_DECREF(t);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Awaited& a = reinterpret_cast<Object*>(self)->state;
    Py_VISIT(a.future.ptr());
    Py_VISIT(a.iterator.ptr());
    return 0;
}

PyMethodDef methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(send)), METH_FASTCALL | METH_KEYWORDS,
     "send($self, value=None)\n--\n\n"},
    {"throw", throw_, METH_VARARGS, "throw($self, *raised)\n--\n\n"},
    {"close", close, METH_NOARGS, "close($self)\n--\n\n"},
    {"__await__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(itself)), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("One awaited value, as the coroutine protocol asyncio drives.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(itself)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {Py_am_await, reinterpret_cast<void*>(itself)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"tavox._tavox.Awaited", sizeof(Object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

// The allocation initialises only the object header, so the state is constructed in place before
// anything is assigned to it. The collector may traverse the object as soon as it is tracked, so
// tracking waits until the members are set.
nb::object make(nb::object future, std::move_only_function<void()> give_up) {
    auto* self = PyObject_GC_New(Object, type);
    if (!self) throw nb::python_error();
    new (&self->state) Awaited();
    self->state.future = std::move(future);
    self->state.give_up = std::move(give_up);
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

// An awaitable whose value is already there: the message an inbox read hands
// over at once, without a future of the loop.
struct Ready {
    // The value is an owned reference, null once it was delivered or dropped by throw or close.
    PyObject_HEAD
    PyObject* value;
};

PyTypeObject* ready_type = nullptr;

PyObject* ready_next(PyObject* self) {
    auto* r = reinterpret_cast<Ready*>(self);
    if (!r->value) return nullptr;  // spent: a plain end
    // Emptied before any further Python call, so the value is delivered at most once.
    PyObject* value = std::exchange(r->value, nullptr);
    // The exception is built explicitly because setting a bare tuple as the error value would
    // spread it into constructor arguments: (1, 2) would arrive as StopIteration(1, 2), whose
    // value is 1.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject* ready_send(PyObject* self, PyObject*) { return ready_next(self); }

PyObject* ready_throw(PyObject* self, PyObject* args) {
    // The value is dropped before the arguments are checked, so even a malformed throw leaves the
    // awaitable spent.
    Py_CLEAR(reinterpret_cast<Ready*>(self)->value);
    PyObject *type, *value = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
    // An instance is raised under its own class; otherwise the first argument is taken as the
    // class and the second, possibly absent, as its value.
    if (PyExceptionInstance_Check(type)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
        PyErr_SetObject(type, value);
    }
    return nullptr;
}

PyObject* ready_close(PyObject* self, PyObject*) {
    // Clearing a null does nothing, so closing twice or after delivery is harmless.
    Py_CLEAR(reinterpret_cast<Ready*>(self)->value);
    Py_RETURN_NONE;
}

void ready_dealloc(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<Ready*>(self)->value);
    t->tp_free(self);
    Py_DECREF(t);
}

int ready_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Ready*>(self)->value);
    return 0;
}

PyMethodDef ready_methods[] = {
    {"send", ready_send, METH_O, "send($self, value, /)\n--\n\n"},
    {"throw", ready_throw, METH_VARARGS, "throw($self, *raised)\n--\n\n"},
    {"close", ready_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ready_slots[] = {
    {Py_tp_doc, const_cast<char*>("A value already there, as an awaitable.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ready_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(itself)},
    {Py_tp_iternext, reinterpret_cast<void*>(ready_next)},
    {Py_am_await, reinterpret_cast<void*>(itself)},
    {Py_tp_methods, ready_methods},
    {0, nullptr},
};

PyType_Spec ready_spec = {"tavox._tavox.Ready", sizeof(Ready), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                          ready_slots};

}  // namespace

// Takes its own reference to the value, set before tracking because the allocation leaves the
// field uninitialised.
nb::object ready(nb::handle value) {
    auto* self = PyObject_GC_New(Ready, ready_type);
    if (!self) throw nb::python_error();
    self->value = Py_NewRef(value.ptr());
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

// The null closure makes `abandon` a no-op, so a throw reaches the future only through its
// iterator.
nb::object wrap(nb::object future) { return make(std::move(future), nullptr); }

nb::object ask(nb::object future, std::move_only_function<void()> give_up) {
    return make(std::move(future), std::move(give_up));
}

// The null checks let a repeated call reuse the types already made. The static pointers keep their
// own references, apart from the one the module attribute takes.
void add(nb::module_& m) {
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (!type) throw nb::python_error();
    }
    m.attr("Awaited") = nb::handle(reinterpret_cast<PyObject*>(type));
    if (!ready_type) {
        ready_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&ready_spec));
        if (!ready_type) throw nb::python_error();
    }
}

}  // namespace tavox::py::awaited
