// The class ActorSystem.
#pragma once

#include <nanobind/nanobind.h>

namespace tavox::py::node {

void add_system(nanobind::module_& m);

}  // namespace tavox::py::node
