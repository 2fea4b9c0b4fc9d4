// The key's schedules as the activation keeps them: the entries behind its
// lock, their timers, their firing, and the "@schedules" page every state
// write carries. A change is written first; a new timer is armed only once
// that write is confirmed. The Python face (`Context.schedule`, `Schedule`)
// is node/schedules.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/bytes.hpp>
#include <tavox/core/schedule.hpp>

#include "node/activation/mod.hpp"

namespace tavox::py::node::activation {

// The "@schedules" page of the list; none for an empty list.
std::optional<core::bytes::Bytes> schedules_page(const std::vector<Scheduled>& list);
// Takes every armed timer out of the entries, in list order.
std::vector<nb::object> unarmed(std::vector<Scheduled>& list);

// A new entry at the end of the list, in place of the one of its name (whose
// timer is cancelled): its id. RuntimeError once the activation is over.
std::uint64_t schedule(nb::handle self, core::schedule::Schedule schedule, nb::object object);
// The entry of `id` goes (its write failed), and the body idles when nothing keeps it busy.
void unschedule(nb::handle self, std::uint64_t id);
// The entry of `id` is cancelled: false when there is none. RuntimeError once the activation is over.
bool cancel_schedule(nb::handle self, std::uint64_t id);
// Each entry as it stands: its schedule, object and id, in list order.
std::vector<std::tuple<core::schedule::Schedule, nb::object, std::uint64_t>> schedules(nb::handle self);
// When the entry of `id` goes off next; none once it is over.
std::optional<std::int64_t> due(nb::handle self, std::uint64_t id);

// Writes the current list over the key's latest pages; the write's future.
nb::object rescheduled(nb::handle self);
// Arms the entry's timer; nothing when it is gone or the activation is over.
void arm(nb::handle self, std::uint64_t id);
// Starts the idle timer when the last schedule is over and the body waits.
void unscheduled(nb::handle self);
// The schedules of a key that was taken, armed; what does not read is
// reported dropped and left out.
void restore(nb::handle self, const core::bytes::Bytes& page);

// The wall clock in microseconds since 1970-01-01, 0 before it.
std::int64_t wall_micros();

}  // namespace tavox::py::node::activation
