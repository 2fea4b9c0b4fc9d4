// Taking the key: its record read (or a fresh state written) under a new
// claim, restored into the activation, and the type it names run; a key that
// cannot be taken refuses what waits for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/node.hpp>
#include <tavox/core/outcome.hpp>

#include "node/activation/mod.hpp"

namespace tavox::py::node::activation {

void begin(nb::handle self);
void taking(nb::handle self);
// A key that cannot be restored or started: removed, what waits refused, finished.
void abort(nb::handle self, nb::python_error& error);
void resume(nb::handle self);
// The key belongs to the type `name` now: it runs it, or ends when this node does not have it.
void successor(nb::handle self, const std::string& name);
void refuse_waiting(nb::handle self, core::outcome::Outcome (*outcome)(std::string_view, std::string_view),
                    const std::string& text);
void call(nb::handle self, const std::vector<core::node::Target>& targets);

}  // namespace tavox::py::node::activation
