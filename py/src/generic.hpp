// Subscripting the module's classes gives the generic aliases of `types`.
#pragma once

#include <vector>

#include <nanobind/nanobind.h>

namespace tavox::py::generic {

namespace nb = nanobind;

// The elements of a tuple subscript, or the item alone.
std::vector<nb::object> subscript(nb::handle item);
nb::object aliased(nb::handle cls, const std::vector<nb::object>& args);

}  // namespace tavox::py::generic
