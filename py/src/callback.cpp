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

bool truth(nb::handle future, const char* method) {
    int t = PyObject_IsTrue(future.attr(method)().ptr());
    if (t < 0) throw nb::python_error();
    return t;
}

}  // namespace

bool done(nb::handle future) { return truth(future, "done"); }
bool cancelled(nb::handle future) { return truth(future, "cancelled"); }

void when_done(nb::handle future, std::move_only_function<void(nb::handle)> closure) {
    nb::object cb = make([c = std::move(closure)](nb::handle args) mutable {
        PyObject* first = PyTuple_GetItem(args.ptr(), 0);
        if (!first) throw nb::python_error();
        c(nb::handle(first));
    });
    future.attr("add_done_callback")(cb);
}

}  // namespace tavox::py::callback
