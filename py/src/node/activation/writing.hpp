// The key's state: its value read, written as pages (a write, a become or
// a deletion), and what a confirmed write keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "node/activation/mod.hpp"

namespace tavox::py::node::activation {

nb::object value(nb::handle self);
nb::object stored(nb::handle self, nb::handle state, bool answer);
Pages pages_of(nb::handle self, const actor::Definition& definition, nb::handle state);
struct Wrote {
    Pages pages;
    nb::object value;
    bool become = false;
    bool answer = false;
    bool delete_ = false;
    std::uint64_t number = 0;  // given when issued
};
nb::object write(nb::handle self, Wrote wrote);
nb::object remove(nb::handle self);
// The key's pages as they stand, handed to the type `definition` (a become
// that keeps the state).
Pages handed_over(nb::handle self, const actor::Definition& definition);

}  // namespace tavox::py::node::activation
