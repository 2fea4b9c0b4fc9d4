// One awaited value over a future of the node's loop, as the coroutine
// protocol asyncio drives. An ask's awaitable gives the ask up at its owner
// when the awaiting code abandons it.
#pragma once

#include <functional>
#include <mutex>

#include <nanobind/nanobind.h>

namespace tavox::py::awaited {

namespace nb = nanobind;

struct Awaited {
    nb::object future;
    std::mutex mutex;
    nb::object iterator;
    // Present for an ask: gives the ask up at its owner, once the future is cancelled.
    std::move_only_function<void()> give_up;
};

void add(nb::module_& m);
nb::object wrap(nb::object future);
// An awaitable that gives `value` at once.
nb::object ready(nb::handle value);
// The awaitable of an ask: `give_up` runs when the awaiting code abandons it.
nb::object ask(nb::object future, std::move_only_function<void()> give_up);

}  // namespace tavox::py::awaited
