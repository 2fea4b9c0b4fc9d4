// The body's API: the Context of one run, its Inbox of messages and the
// State it reads and writes.
#pragma once

#include <cstdint>
#include <memory>

#include <nanobind/nanobind.h>

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::context {

namespace nb = nanobind;

struct Context {
    nb::object activation;
    std::shared_ptr<Node> node;
    std::uint64_t number = 0;
};

struct Inbox {
    nb::object activation;
    std::uint64_t number = 0;
    nb::object source;  // null for Context.inbox
};

struct State {
    nb::object activation;
};

void add(nb::module_& m);
nb::object make(nb::handle activation, std::shared_ptr<Node> node, std::uint64_t number);
// A ref to the activation's entity.
nb::object itself(nb::handle activation);

}  // namespace tavox::py::node::context
