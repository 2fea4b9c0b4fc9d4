// Refs: how Python code reaches an entity or answers an ask.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <nanobind/nanobind.h>
#include <tavox/core/node.hpp>

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::refs {

namespace nb = nanobind;

struct Ref {
    std::optional<core::node::Target> target;  // absent: the ref reaches nobody
    nb::object schema;                         // the Schema its messages are written with
    std::shared_ptr<node::Node> node;          // the node it sends through
    std::uint32_t messages = 0;                // the node of the schema's tree a message travels as
};

void add(nb::module_& m);
// The class object; valid once the module has added it.
nb::handle ref_class();
inline bool is_ref(PyObject* o) { return nb::isinstance<Ref>(nb::handle(o)); }
inline Ref& get(PyObject* o) { return *nb::inst_ptr<Ref>(nb::handle(o)); }
// A new Python Ref, or null with the exception set.
PyObject* make(Ref&& ref);

// How a ref's messages leave: through the node, which gives its roads once,
// when the module is added, so that a ref need not know the node's insides.
struct Roads {
    void (*tell)(const Ref& ref, nb::handle msg) = nullptr;
    nb::object (*ask)(const Ref& ref, nb::handle msg) = nullptr;
};
void pave(Roads roads);

}  // namespace tavox::py::refs
