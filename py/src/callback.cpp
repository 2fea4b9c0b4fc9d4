#include "callback.hpp"

namespace tavox::py::callback {

namespace {

nb::object class_object;  // kept: the module does not hold it

}  // namespace

void add(nb::module_& m) {
    auto cls = nb::class_<Callback>(m, "Callback", "A closure the loop calls, with the arguments it passes.");
    cls.def("__call__", [](Callback& self, nb::args args) {
        std::optional<Closure> closure;
        {
            std::lock_guard lock(self.mutex);
            closure.swap(self.closure);
        }
        if (closure) (*closure)(args);
    });
    class_object = nb::borrow(cls);
    nb::delattr(m, "Callback");
}

nb::object make(Closure closure) {
    nb::object self = nb::inst_alloc(class_object);
    auto* cb = new (nb::inst_ptr<Callback>(self)) Callback();
    cb->closure.emplace(std::move(closure));
    nb::inst_mark_ready(self);
    return self;
}

nb::object bare(std::move_only_function<void()> closure) {
    return make([c = std::move(closure)](nb::handle) mutable { c(); });
}

namespace {

// Calls a method of no arguments by its interned name, without making a bound
// method: a future's done() is asked on every ask's way.
bool truth(nb::handle future, PyObject*& name, const char* method) {
    if (!name) {
        name = PyUnicode_InternFromString(method);
        if (!name) throw nb::python_error();
    }
    PyObject* r = PyObject_CallMethodNoArgs(future.ptr(), name);
    if (!r) throw nb::python_error();
    int t = r == Py_True ? 1 : r == Py_False ? 0 : PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw nb::python_error();
    return t;
}

// Calls a method of one argument by its interned name, without making a
// bound method: every ask settles two futures.
void call_one(nb::handle future, PyObject*& name, const char* method, nb::handle argument) {
    if (!name) {
        name = PyUnicode_InternFromString(method);
        if (!name) throw nb::python_error();
    }
    PyObject* r = PyObject_CallMethodOneArg(future.ptr(), name, argument.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

PyObject* done_name = nullptr;       // kept for the interpreter's life
PyObject* cancelled_name = nullptr;  // likewise
PyObject* set_result_name = nullptr;
PyObject* set_exception_name = nullptr;

}  // namespace

bool done(nb::handle future) { return truth(future, done_name, "done"); }
bool cancelled(nb::handle future) { return truth(future, cancelled_name, "cancelled"); }
void resolve(nb::handle future, nb::handle value) { call_one(future, set_result_name, "set_result", value); }
void fail(nb::handle future, nb::handle error) { call_one(future, set_exception_name, "set_exception", error); }

void when_done(nb::handle future, std::move_only_function<void(nb::handle)> closure) {
    nb::object cb = make([c = std::move(closure)](nb::handle args) mutable {
        PyObject* first = PyTuple_GetItem(args.ptr(), 0);
        if (!first) throw nb::python_error();
        c(nb::handle(first));
    });
    future.attr("add_done_callback")(cb);
}

}  // namespace tavox::py::callback
