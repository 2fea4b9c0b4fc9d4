// The classes ActorSystem and Client, and the test hooks they share.
#pragma once

#include <memory>
#include <string>

#include <nanobind/nanobind.h>

namespace tavox::py::node {

namespace nb = nanobind;
struct Node;

void add_system(nb::module_& m);
void add_client(nb::module_& m);

// `_schema`, `_resolve`, `_encode` and `_decode` of a system or client.
nb::object compiled(nb::handle annotation);
nb::object resolved(Node& node, const std::string& name);
nb::bytes encoded(nb::handle schema, nb::handle value);
nb::object decoded(const std::shared_ptr<Node>& node, nb::handle schema, nb::handle data);

}  // namespace tavox::py::node
