// Schedules: messages a key tells itself at a time, once or on an interval.
// They belong to the key: written as its "@schedules" page with every state
// write, armed as loop timers while the key is active, and armed again by the
// next activation. A change is written first; a new timer is armed only once
// that write is confirmed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/bytes.hpp>

#include "node/activation/mod.hpp"

namespace tavox::py::node::schedules {

namespace nb = nanobind;

// The class Schedule.
void add(nb::module_& m);

// Context.schedule: an awaitable of the new Schedule once its write is confirmed.
nb::object schedule(nb::handle activation, nb::handle name, nb::handle delay, nb::handle interval, nb::handle message);
// Context.schedules: name -> Schedule, in the order they were made.
nb::dict listed(nb::handle activation);

// The "@schedules" page of the list; none for an empty list.
std::optional<core::bytes::Bytes> page(const std::vector<activation::Scheduled>& list);
// Takes every armed timer out of the entries, in list order.
std::vector<nb::object> unarmed(std::vector<activation::Scheduled>& list);

// Writes the current list over the key's latest pages; the write's future.
nb::object rescheduled(nb::handle activation);
// Arms the entry's timer; nothing when it is gone or the activation is over.
void arm(nb::handle activation, std::uint64_t id);
// Starts the idle timer when the last schedule is over and the body waits.
void unscheduled(nb::handle activation);
// The schedules of a key that was taken, armed; what does not read is
// reported dropped and left out.
void restore(nb::handle activation, const core::bytes::Bytes& page);

// The wall clock in microseconds since 1970-01-01, 0 before it.
std::int64_t now();

}  // namespace tavox::py::node::schedules
