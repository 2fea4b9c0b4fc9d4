// One awaited value over a future of the node's loop, as the coroutine
// protocol asyncio drives. An ask's awaitable gives the ask up at its owner
// when the awaiting code abandons it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <nanobind/nanobind.h>

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::awaited {

namespace nb = nanobind;

struct Awaited {
    nb::object future;
    std::mutex mutex;
    nb::object iterator;
    std::shared_ptr<node::Node> node;  // present for an ask
    std::int64_t request = 0;
};

void add(nb::module_& m);
nb::object wrap(nb::object future);
// An awaitable that gives `value` at once.
nb::object ready(nb::handle value);
nb::object ask(nb::object future, std::shared_ptr<node::Node> node, std::int64_t request);

}  // namespace tavox::py::awaited
