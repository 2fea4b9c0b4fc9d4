#include "awaited.hpp"

#include "node/mod.hpp"

namespace tavox::py::awaited {

namespace {

nb::object class_object;

nb::object steps(Awaited& a, bool& first) {
    std::lock_guard lock(a.mutex);
    first = !a.iterator;
    if (first) a.iterator = a.future.attr("__await__")();
    return a.iterator;
}

void abandon(Awaited& a) {
    if (!a.node) return;
    a.future.attr("cancel")();
    if (auto waiting = a.node->forget(a.request)) node::replies::cancel(*a.node, a.request, std::move(*waiting));
}

nb::object send(Awaited& a, nb::handle value) {
    bool first;
    nb::object it = steps(a, first);
    if (first) {
        // Straight to the slot: PyIter_Next would swallow the StopIteration
        // that carries the answer.
        PyObject* r = Py_TYPE(it.ptr())->tp_iternext(it.ptr());
        if (!r) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            throw nb::python_error();
        }
        return nb::steal(r);
    }
    return it.attr("send")(value);
}

nb::object make(nb::object future, std::shared_ptr<node::Node> node, std::int64_t request) {
    nb::object self = nb::inst_alloc(class_object);
    auto* a = new (nb::inst_ptr<Awaited>(self)) Awaited();
    a->future = std::move(future);
    a->node = std::move(node);
    a->request = request;
    nb::inst_mark_ready(self);
    return self;
}

}  // namespace

nb::object wrap(nb::object future) { return make(std::move(future), nullptr, 0); }

nb::object ask(nb::object future, std::shared_ptr<node::Node> node, std::int64_t request) {
    return make(std::move(future), std::move(node), request);
}

void add(nb::module_& m) {
    auto cls = nb::class_<Awaited>(m, "Awaited", "One awaited value, as the coroutine protocol asyncio drives.");
    cls.def("__await__", [](nb::handle self) { return nb::borrow(self); });
    cls.def("__iter__", [](nb::handle self) { return nb::borrow(self); });
    cls.def("__next__", [](Awaited& a) { return send(a, nb::none()); });
    cls.def(
        "send", [](Awaited& a, nb::handle value) { return send(a, value); }, nb::arg("value").none() = nb::none());
    cls.def("throw", [](Awaited& a, nb::args raised) {
        abandon(a);
        bool first;
        nb::object it = steps(a, first);
        return it.attr("throw")(*raised);
    });
    cls.def("close", [](Awaited& a) {
        abandon(a);
        bool made;
        {
            std::lock_guard lock(a.mutex);
            made = bool(a.iterator);
        }
        if (made) {
            a.iterator.attr("close")();
        } else {
            a.future.attr("cancel")();
        }
    });
    class_object = nb::borrow(cls);
}

}  // namespace tavox::py::awaited
