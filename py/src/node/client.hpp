// Client: a node of a cluster that sends messages to its actors without
// hosting keys or joining the membership.
#pragma once

#include <nanobind/nanobind.h>

namespace tavox::py::node::client {

namespace nb = nanobind;

void add(nb::module_& m);

}  // namespace tavox::py::node::client
