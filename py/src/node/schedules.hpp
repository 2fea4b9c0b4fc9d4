// Schedules: messages a key tells itself at a time, once or on an interval.
// They belong to the key: written as its "@schedules" page with every state
// write, armed as loop timers while the key is active, and armed again by the
// next activation. Here, what Python sees of them (`Context.schedule`,
// `Context.schedules`, the class `Schedule`); the activation keeps the
// entries themselves (activation/scheduling.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace tavox::py::node::schedules {

namespace nb = nanobind;

// The class Schedule.
void add(nb::module_& m);

// Context.schedule: an awaitable of the new Schedule once its write is confirmed.
nb::object schedule(nb::handle activation, nb::handle name, nb::handle delay, nb::handle interval, nb::handle message);
// Context.schedules: name -> Schedule, in the order they were made.
nb::dict listed(nb::handle activation);

}  // namespace tavox::py::node::schedules
