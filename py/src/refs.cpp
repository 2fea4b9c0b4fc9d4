#include "refs.hpp"

#include <fmt/format.h>

#include "errors.hpp"
#include "generic.hpp"
#include "schema/mod.hpp"

namespace tavox::py::refs {

namespace {

nb::handle class_object;

bool same(const std::optional<core::node::Target>& a, const std::optional<core::node::Target>& b) { return a == b; }

std::size_t hashed(const std::optional<core::node::Target>& t) {
    if (!t) return 0x6e6f626f6479;
    return core::node::hash_value(*t);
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

}  // namespace

nb::handle ref_class() { return class_object; }

PyObject* make(Ref&& ref) {
    try {
        return nb::cast(std::move(ref), nb::rv_policy::move).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

nb::object nobody() {
    auto schema = schema::Schema::of(nb::none(), false);
    if (!schema) errors::raise(std::move(schema.error()));
    Ref ref;
    ref.schema = *schema;
    ref.messages = schema::get(ref.schema).tree.message;
    return nb::cast(std::move(ref), nb::rv_policy::move);
}

void add(nb::module_& m) {
    auto cls = nb::class_<Ref>(
        m, "Ref",
        "A ref created by a system, which is the only kind that can be serialized.\n\nTwo refs to the same target "
        "are equal: what a ref carries besides it is the way to reach it from here. The schema\nit holds is the one "
        "its messages are written with, and `messages` is the node of that tree they travel as.",
        nb::type_slots(slots));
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
    cls.def("__hash__", [](const Ref& r) -> Py_hash_t {
        auto h = Py_hash_t(hashed(r.target));
        return h == -1 ? -2 : h;
    });
    cls.def_static("__class_getitem__", [](nb::handle item) { return generic::aliased(class_object, generic::subscript(item)); });
    class_object = cls;
}

}  // namespace tavox::py::refs
