// A node's identity as Python sees it: the incarnation drawn at its start,
// and the package's NodeId of an id.
#pragma once

#include <nanobind/nanobind.h>
#include <tavox/core/node.hpp>

namespace tavox::py::node::ids {

namespace nb = nanobind;

// Sixteen random bytes of a version-4 UUID.
core::node::Incarnation incarnation();

// The package's NodeId of a node id.
nb::object python(const core::node::NodeId& id);

}  // namespace tavox::py::node::ids
