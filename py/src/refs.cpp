#include "refs.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "errors.hpp"
#include "generic.hpp"
#include "signature.hpp"

namespace tavox::py::refs {

namespace {

nb::handle class_object;
// How messages leave: the node gives them (`pave`).
Roads roads;

bool same(const std::optional<core::node::Target>& a, const std::optional<core::node::Target>& b) { return a == b; }

// Python's own hash of the fields: randomised per process, so keys chosen
// from outside cannot flood a dict of refs.
Py_hash_t hashed(const std::optional<core::node::Target>& t) {
    nb::object fields;
    if (!t) {
        fields = nb::make_tuple(nb::none());
    } else if (auto* e = std::get_if<core::node::Entity>(&*t)) {
        fields = nb::make_tuple("e", e->actor, e->key);
    } else {
        const auto& r = std::get<core::node::Reply>(*t);
        nb::object address = r.node.address ? nb::object(nb::str(r.node.address->c_str())) : nb::none();
        fields = nb::make_tuple("r", address,
                                nb::bytes(reinterpret_cast<const char*>(r.node.incarnation.data()), 16), r.id);
    }
    Py_hash_t h = PyObject_Hash(fields.ptr());
    if (h == -1) throw nb::python_error();
    return h;
}

// The schema a ref holds may hold, through its classes, the ref; what else is
// in such a cycle clears it.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(get(self).schema.ptr());
    return 0;
}

PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse)}, {0, nullptr}};

// tell and ask, called as CPython methods: every ask makes one of each.
PyObject* tell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* msg = signature::single("tell", "msg", args, nargs, kwnames);
    if (!msg) return nullptr;
    try {
        roads.tell(get(self), msg);
    } catch (const std::exception& e) {
        errors::restore(e);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* ask(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* msg = signature::single("ask", "msg", args, nargs, kwnames);
    if (!msg) return nullptr;
    try {
        return roads.ask(get(self), msg).release().ptr();
    } catch (const std::exception& e) {
        errors::restore(e);
        return nullptr;
    }
}

}  // namespace

nb::handle ref_class() { return class_object; }

void pave(Roads given) { roads = given; }

PyObject* make(Ref&& ref) {
    try {
        // Made in place: a message read with a reply_to makes one per ask.
        nb::object self = nb::inst_alloc(class_object);
        new (nb::inst_ptr<Ref>(self)) Ref(std::move(ref));
        nb::inst_mark_ready(self);
        return self.release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

void add(nb::module_& m) {
    auto cls = nb::class_<Ref>(
        m, "Ref",
        "A ref created by a system, which is the only kind that can be serialized.\n\nTwo refs to the same target "
        "are equal: what a ref carries besides it is the way to reach it from here. The schema\nit holds is the one "
        "its messages are written with, and `messages` is the node of that tree they travel as.",
        // Pooled: a message read with a reply_to makes a ref per ask, and a
        // parked instance is revived without its allocation and its entry in
        // nanobind's instance map.
        nb::type_slots(slots), nb::pooled());
    cls.def("__repr__", [](const Ref& r) -> std::string {
        if (!r.target) return "Ref(nobody)";
        if (auto* e = std::get_if<core::node::Entity>(&*r.target)) return fmt::format("Ref({}/{})", e->actor, e->key);
        const auto& reply = std::get<core::node::Reply>(*r.target);
        return fmt::format("Ref(reply {} to {})", reply.id, reply.node.address ? *reply.node.address : "local");
    });
    cls.def("__eq__", [](const Ref& a, nb::handle b) -> nb::object {
        if (!is_ref(b.ptr())) return nb::borrow(Py_NotImplemented);
        return nb::bool_(same(a.target, get(b.ptr()).target));
    }, nb::arg("other").none());
    cls.def("__ne__", [](const Ref& a, nb::handle b) -> nb::object {
        if (!is_ref(b.ptr())) return nb::borrow(Py_NotImplemented);
        return nb::bool_(!same(a.target, get(b.ptr()).target));
    }, nb::arg("other").none());
    cls.def("__hash__", [](const Ref& r) -> Py_hash_t { return hashed(r.target); });
    cls.def_static("__class_getitem__", [](nb::handle item) { return generic::aliased(class_object, generic::subscript(item)); }, nb::arg("item").none());
    class_object = cls;
    signature::fast(cls, "tell", "tell($self, msg)", "Send `msg` without waiting. Delivery is at most once.", &tell);
    signature::fast(cls, "ask", "ask($self, msg)",
                    "Send `msg`, an `Askable`, with a `reply_to` of its own, and wait for the value told to it.", &ask);
    signature::class_method(cls, "__class_getitem__", "__class_getitem__($cls, item)");
}

}  // namespace tavox::py::refs
