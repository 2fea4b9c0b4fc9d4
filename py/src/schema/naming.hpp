// How annotations read in messages, and what to use instead of a refused one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "schema/introspect.hpp"

namespace tavox::py::schema::naming {

// Throws nb::python_error.
std::string name(const introspect::Introspect& in, nb::handle annotation);
std::optional<std::string> replacement(const introspect::Introspect& in, nb::handle x,
                                       const std::vector<nb::object>& args);

}  // namespace tavox::py::schema::naming
