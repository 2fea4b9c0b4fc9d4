/*
 * Implements a Python awaitable that stands for one result on an event loop and is settled from
 * C++. make creates it pending; resolve, fail or a cancel from Python gives it a final state and
 * schedules the stored callbacks through the loop's call_soon. A task that awaits it drives step,
 * which yields the object itself while pending and afterwards ends with the value or raises. add
 * must run before make, since it creates the type and the shared names. Settling belongs on the
 * loop's thread, because call_soon is not thread-safe.
 */
#include "answer.hpp"

#include <utility>

#include "inbox.hpp"

namespace tavox::py::answer {

namespace {

// Written against the C API, as asyncio drives it: a task that awaits it
// looks up `_asyncio_future_blocking`, calls `get_loop`, `add_done_callback`
// and, once woken, `result`, as it does for any future that is not its own.
struct Object {
    // The object owns a reference to each non-null pointer below; clear releases them and traverse
    // reports them, so a new pointer field has to be added to both and set in make.
    PyObject_HEAD
    PyObject* loop;
    PyObject* value;    // the result, or the exception of a failure
    PyObject* message;  // of a cancel, or null
    // The callbacks of those waiting, in order: the first one in place (a
    // task is the only waiter as a rule), the rest as (callback, context)
    // tuples in a list.
    PyObject* first;
    PyObject* first_context;
    PyObject* more;
    enum class State : unsigned char { pending, answered, failed, cancelled } state;
    // Set by step when it yields and read by the awaiting task, which takes it as the sign that
    // the object was yielded through `await` or `yield from`.
    bool blocking;
};

PyTypeObject* type = nullptr;
PyObject* cancelled_error = nullptr;
PyObject* invalid_state_error = nullptr;
PyObject* call_soon_name = nullptr;
PyObject* context_names = nullptr;  // ("context",)

Object* of(PyObject* self) { return reinterpret_cast<Object*>(self); }

bool settled(const Object* a) { return a->state != Object::State::pending; }

// Makes a new exception for each call, so several waiters do not share one traceback. Returns null
// with a Python error set if that fails.
PyObject* cancelled_exception(Object* a) {
    PyObject* text = a->message ? Py_NewRef(a->message) : PyUnicode_FromString("");
    if (!text) return nullptr;
    PyObject* e = PyObject_CallOneArg(cancelled_error, text);
    Py_DECREF(text);
    return e;
}

// Raises what awaiting a settled answer raises; the value otherwise.
PyObject* outcome(Object* a) {
    switch (a->state) {
        case Object::State::pending:
            PyErr_SetString(invalid_state_error, "Result is not set.");
            return nullptr;
        case Object::State::answered:
            return Py_NewRef(a->value);
        case Object::State::failed:
            // PyErr_SetRaisedException takes over the reference it is given, so the object's own
            // one must be kept by adding another.
            PyErr_SetRaisedException(Py_NewRef(a->value));
            return nullptr;
        case Object::State::cancelled:
            break;
    }
    if (PyObject* e = cancelled_exception(a)) PyErr_SetRaisedException(e);
    return nullptr;
}

// The loop's call_soon(callback, answer, context=context).
int schedule(Object* a, PyObject* callback, PyObject* context) {
    // The count of 3 covers the loop as receiver, the callback and the answer. The fourth entry is
    // the value of the keyword named in context_names and is not counted.
    PyObject* args[] = {a->loop, callback, reinterpret_cast<PyObject*>(a), context};
    PyObject* r = PyObject_VectorcallMethod(call_soon_name, args, 3, context_names);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Takes the callbacks out: each is scheduled once.
struct Taken {
    PyObject* first;
    PyObject* first_context;
    PyObject* more;
};

// Empties the fields before a callback is scheduled. call_soon may run Python code that reaches
// this object again, and it then finds no list that is being walked.
Taken take(Object* a) {
    return {std::exchange(a->first, nullptr), std::exchange(a->first_context, nullptr), std::exchange(a->more, nullptr)};
}

// Calls f for the callbacks in the order they were added, then drops the references that take
// moved out. The Taken must not be used afterwards.
template <class Each>
void each(Taken& t, Each&& f) {
    if (t.first) f(t.first, t.first_context);
    if (t.more) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(t.more); ++i) {
            PyObject* pair = PyList_GET_ITEM(t.more, i);
            f(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
        }
    }
    Py_XDECREF(t.first);
    Py_XDECREF(t.first_context);
    Py_XDECREF(t.more);
}

// Expects a pending answer, because the value field is filled without releasing an earlier one.
// The state changes before the callbacks are taken, so one added while the loop below runs sees a
// settled answer and is scheduled at once instead of being stored.
void settle(PyObject* self, PyObject* value, Object::State state) {
    Object* a = of(self);
    a->value = Py_NewRef(value);
    a->state = state;
    Taken t = take(a);
    each(t, [&](PyObject* callback, PyObject* context) {
        // There is no Python caller to raise to, so the error is fetched and reported with the
        // loop, and the remaining callbacks still get their turn.
        if (schedule(a, callback, context) < 0) {
            nb::python_error error;
            py::inbox::report(a->loop, error);
        }
    });
}

// -- the iterator, as a coroutine delegates to it ---------------------------

PyObject* step(PyObject* self) {
    Object* a = of(self);
    if (!settled(a)) {
        a->blocking = true;
        return Py_NewRef(self);
    }
    if (a->state != Object::State::answered) return outcome(a);
    if (a->value == Py_None) return nullptr;  // a plain end: the value is None
    // The instance is built by hand because PyErr_SetObject would spread a tuple into arguments:
    // for the value (1, 2) it would call StopIteration(1, 2), and the await would give 1 instead
    // of the pair.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, a->value);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
}

PyObject* send(PyObject* self, PyObject*) { return step(self); }

// As the iterator of a future: what is thrown in is raised, and the answer
// stays as it is (a task cancels it through `cancel`).
PyObject* throw_(PyObject*, PyObject* args) {
    PyObject *kind, *value = nullptr, *traceback = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &kind, &value, &traceback)) return nullptr;
    if (PyExceptionInstance_Check(kind)) {
        PyErr_SetRaisedException(Py_NewRef(kind));
    } else {
        PyErr_SetObject(kind, value);
    }
    return nullptr;
}

PyObject* close(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* itself(PyObject* self) { return Py_NewRef(self); }

// -- the future's side ------------------------------------------------------

PyObject* done_(PyObject* self, PyObject*) { return PyBool_FromLong(settled(of(self))); }

PyObject* cancelled_(PyObject* self, PyObject*) {
    return PyBool_FromLong(of(self)->state == Object::State::cancelled);
}

PyObject* result(PyObject* self, PyObject*) { return outcome(of(self)); }

// Unlike result, this hands the exception of a failure back as a value; pending and cancelled
// still raise.
PyObject* exception(PyObject* self, PyObject*) {
    Object* a = of(self);
    switch (a->state) {
        case Object::State::pending:
            PyErr_SetString(invalid_state_error, "Exception is not set.");
            return nullptr;
        case Object::State::answered:
            Py_RETURN_NONE;
        case Object::State::failed:
            return Py_NewRef(a->value);
        case Object::State::cancelled:
            break;
    }
    return outcome(a);
}

PyObject* get_loop(PyObject* self, PyObject*) { return Py_NewRef(of(self)->loop); }

// add_done_callback(fn, /, *, context=None)
PyObject* add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* names) {
    Object* a = of(self);
    Py_ssize_t positional = PyVectorcall_NARGS(n);
    Py_ssize_t keywords = names ? PyTuple_GET_SIZE(names) : 0;
    if (positional != 1 || keywords > 1 ||
        (keywords == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, 0), "context") != 0)) {
        PyErr_SetString(PyExc_TypeError, "add_done_callback takes a callback and, by keyword, a context");
        return nullptr;
    }
    PyObject* callback = args[0];
    // In this calling convention keyword values follow the positional ones, so with one positional
    // argument the context is args[1]. An absent context or None means a copy of the caller's
    // current one. Both branches give a reference that this function must pass on or release.
    PyObject* context = keywords == 1 && args[1] != Py_None ? Py_NewRef(args[1]) : PyContext_CopyCurrent();
    if (!context) return nullptr;
    if (settled(a)) {
        int r = schedule(a, callback, context);
        Py_DECREF(context);
        if (r < 0) return nullptr;
        Py_RETURN_NONE;
    }
    // The in-place slot is used only if the list is empty too. If A was removed while B waits in
    // the list, a new C has to go behind B to keep the order.
    if (!a->first && (!a->more || PyList_GET_SIZE(a->more) == 0)) {
        a->first = Py_NewRef(callback);
        // The slot takes over the context reference, so it is not released here; the tuple further
        // down takes its own instead.
        a->first_context = context;
        Py_RETURN_NONE;
    }
    PyObject* pair = PyTuple_Pack(2, callback, context);
    Py_DECREF(context);
    if (!pair) return nullptr;
    if (!a->more && !(a->more = PyList_New(0))) {
        Py_DECREF(pair);
        return nullptr;
    }
    int r = PyList_Append(a->more, pair);
    Py_DECREF(pair);
    if (r < 0) return nullptr;
    Py_RETURN_NONE;
}

// Compares by equality, not identity, since a bound method is a new object each time it is read.
// With A, B, A registered, removing A returns 2 and leaves B in the list with the slot empty.
PyObject* remove_done_callback(PyObject* self, PyObject* callback) {
    Object* a = of(self);
    Py_ssize_t removed = 0;
    if (a->first) {
        int same = PyObject_RichCompareBool(a->first, callback, Py_EQ);
        if (same < 0) return nullptr;
        if (same) {
            Py_CLEAR(a->first);
            Py_CLEAR(a->first_context);
            ++removed;
        }
    }
    if (a->more) {
        // The survivors go into a new list, so an error in a comparison leaves the old list whole.
        // Py_SETREF stores the new list before releasing the old one, whose release may run other
        // code.
        PyObject* kept = PyList_New(0);
        if (!kept) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a->more); ++i) {
            PyObject* pair = PyList_GET_ITEM(a->more, i);
            int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(pair, 0), callback, Py_EQ);
            if (same < 0 || (!same && PyList_Append(kept, pair) < 0)) {
                Py_DECREF(kept);
                return nullptr;
            }
            removed += same;
        }
        Py_SETREF(a->more, kept);
    }
    return PyLong_FromSsize_t(removed);
}

// cancel(msg=None)
PyObject* cancel(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* names) {
    Object* a = of(self);
    Py_ssize_t positional = PyVectorcall_NARGS(n);
    Py_ssize_t keywords = names ? PyTuple_GET_SIZE(names) : 0;
    if (positional + keywords > 1 ||
        (keywords == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, 0), "msg") != 0)) {
        PyErr_SetString(PyExc_TypeError, "cancel takes one argument, msg");
        return nullptr;
    }
    if (settled(a)) Py_RETURN_FALSE;
    // Given by position or by keyword, the message is args[0] either way. None counts as no
    // message.
    PyObject* message = positional + keywords == 1 ? args[0] : Py_None;
    // As in settle, the state comes before the callbacks. An answer that is already settled was
    // turned away above with False and keeps its outcome.
    a->state = Object::State::cancelled;
    if (message != Py_None) a->message = Py_NewRef(message);
    Taken t = take(a);
    bool failed = false;
    each(t, [&](PyObject* callback, PyObject* context) {
        // After the first failure a Python error is pending and goes to the caller, so no further
        // call is made; each still releases the rest.
        if (!failed && schedule(a, callback, context) < 0) failed = true;
    });
    if (failed) return nullptr;
    Py_RETURN_TRUE;
}

PyObject* get_blocking(PyObject* self, void*) { return PyBool_FromLong(of(self)->blocking); }

int set_blocking(PyObject* self, PyObject* value, void*) {
    // Python passes a null value for `del`. A task stores False here once it has seen the flag.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "_asyncio_future_blocking cannot be deleted");
        return -1;
    }
    int yes = PyObject_IsTrue(value);
    if (yes < 0) return -1;
    of(self)->blocking = yes;
    return 0;
}

PyObject* get_loop_attribute(PyObject* self, void*) { return Py_NewRef(of(self)->loop); }

// Breaks cycles such as a task whose coroutine holds this answer while the answer holds the task's
// wakeup. Py_CLEAR accepts null, so dealloc can call this again after the collector has.
int clear(PyObject* self) {
    Object* a = of(self);
    Py_CLEAR(a->loop);
    Py_CLEAR(a->value);
    Py_CLEAR(a->message);
    Py_CLEAR(a->first);
    Py_CLEAR(a->first_context);
    Py_CLEAR(a->more);
    return 0;
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Object* a = of(self);
    // An instance of a type made at run time owns a reference to that type, so the collector has
    // to be told of it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(a->loop);
    Py_VISIT(a->value);
    Py_VISIT(a->message);
    Py_VISIT(a->first);
    Py_VISIT(a->first_context);
    Py_VISIT(a->more);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    // Untracked first, so that the collector cannot visit the object while its fields are being
    // released. The type is released last, as its tp_free is needed until then.
    PyObject_GC_UnTrack(self);
    clear(self);
    t->tp_free(self);
    Py_DECREF(t);
}

PyMethodDef methods[] = {
    {"send", send, METH_O, nullptr},
    {"throw", throw_, METH_VARARGS, nullptr},
    {"close", close, METH_NOARGS, nullptr},
    {"__await__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(itself)), METH_NOARGS, nullptr},
    {"done", done_, METH_NOARGS, nullptr},
    {"cancelled", cancelled_, METH_NOARGS, nullptr},
    {"result", result, METH_NOARGS, nullptr},
    {"exception", exception, METH_NOARGS, nullptr},
    {"get_loop", get_loop, METH_NOARGS, nullptr},
    {"add_done_callback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_done_callback)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"remove_done_callback", remove_done_callback, METH_O, nullptr},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cancel)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"_asyncio_future_blocking", get_blocking, set_blocking, nullptr, nullptr},
    {"_loop", get_loop_attribute, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `await` and iter() both give the object itself, so iternext, which is step, does the work in
// either case.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The answer of a call of the SQL store, as an awaitable and a future of its loop.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_iter, reinterpret_cast<void*>(itself)},
    {Py_tp_iternext, reinterpret_cast<void*>(step)},
    {Py_am_await, reinterpret_cast<void*>(itself)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {"tavox._tavox.Answer", sizeof(Object), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};

}  // namespace

nb::object make(nb::handle loop) {
    // The allocation does not zero the fields declared here, so each is set before
    // PyObject_GC_Track; from then on the collector may call traverse, which reads them.
    auto* self = PyObject_GC_New(Object, type);
    if (!self) throw nb::python_error();
    self->loop = Py_NewRef(loop.ptr());
    self->value = nullptr;
    self->message = nullptr;
    self->first = nullptr;
    self->first_context = nullptr;
    self->more = nullptr;
    self->state = Object::State::pending;
    self->blocking = false;
    PyObject_GC_Track(self);
    return nb::steal(reinterpret_cast<PyObject*>(self));
}

// These entry points cast without a type check, so they must be given an object from make. done
// tells whether resolve or fail may still be called, as a cancel from Python can come first.
bool done(PyObject* answer) { return settled(of(answer)); }

void resolve(PyObject* answer, PyObject* value) { settle(answer, value, Object::State::answered); }

void fail(PyObject* answer, PyObject* exception) { settle(answer, exception, Object::State::failed); }

void add(nb::module_&) {
    // type is assigned last, so it also marks that the setup went through: a second call does
    // nothing. The references taken below are held for the life of the process.
    if (type) return;
    auto asyncio = nb::module_::import_("asyncio");
    cancelled_error = nb::object(asyncio.attr("CancelledError")).release().ptr();
    invalid_state_error = nb::object(asyncio.attr("InvalidStateError")).release().ptr();
    call_soon_name = PyUnicode_InternFromString("call_soon");
    context_names = Py_BuildValue("(s)", "context");
    if (!call_soon_name || !context_names) throw nb::python_error();
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) throw nb::python_error();
}

}  // namespace tavox::py::answer
