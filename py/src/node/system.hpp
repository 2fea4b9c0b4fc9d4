// The class ActorSystem, and the hooks a Client shares with it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::system {

namespace nb = nanobind;

void add(nb::module_& m);

// None as an absent argument.
nb::handle given(nb::handle o);
// The start of `__aenter__`: the running loop, the observer's wishes, the
// owner kept, and the future `__aenter__` settles.
std::pair<nb::object, nb::object> entering(Node& node, nb::handle owner);
// An exit that aborts: every activation let go, the node task stopped where it stands.
nb::object aborting(const std::shared_ptr<Node>& node);

// `_schema`, `_resolve`, `_encode` and `_decode` of a system or client.
nb::object compiled(nb::handle annotation);
nb::object resolved(Node& node, const std::string& name);
nb::bytes encoded(nb::handle schema, nb::handle value);
nb::object decoded(const std::shared_ptr<Node>& node, nb::handle schema, nb::handle data);

}  // namespace tavox::py::node::system
