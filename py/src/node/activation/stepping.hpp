// Stepping a native body: the keys of a built-in collection type run no
// Python task. Each message is one step on the loop thread: the body turns the
// key's state map and the input into a Turn, and the activation re-arms the
// key's wake-up, sends the request the body asked for, writes the new state,
// and only once the write is confirmed sends the replies. One step of a key is
// in flight at a time: the loop runs, or a write is in flight, or a request,
// or the body rests.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/mailbox.hpp>
#include <tavox/core/node.hpp>
#include <tavox/core/store.hpp>

namespace tavox::py::node::native {

namespace nb = nanobind;

// What an activation keeps of the step of its native body (under its mutex).
struct Steps {
    std::optional<core::mailbox::Deliver> current;  // the message being stepped
    std::uint64_t hold = 0;                          // the hold of that message
    std::optional<core::store::Pages> pending;      // the new state whose write is in flight
    std::vector<std::pair<core::node::Target, core::bytes::Bytes>> parked;  // its replies
    bool resetting = false;                          // that write deletes the record
    std::optional<std::pair<core::bytes::Bytes, std::int64_t>> asking;      // message, request id
    nb::object wake_timer;
    bool idle_armed = false;        // an idle deadline of the node names this key
    std::optional<double> idle_at;  // loop time
    bool resting = false;
    // The wake-up came due while a step was in flight: it is stepped next.
    bool due = false;

    bool in_flight() const { return pending.has_value() || asking.has_value(); }
};

// Steps the activation while it has work, when its type has a native body.
void again(nb::handle self);
// A message came for a resting body.
void woken(nb::handle self);
// The key is let go: the step in flight, if any, ends it; else it ends now.
void released(nb::handle self);
// A release asked by the system: a resting body without a pending wake-up ends now.
void idle_released(nb::handle self);
// The idle deadline of a resting body came up.
void sleeping(nb::handle self);
// Idle deadlines of native bodies carry this in place of a run number.
inline constexpr std::uint64_t no_run = 0;
// The timers of an ending activation, taken out to be cancelled.
std::vector<nb::object> timers(Steps& steps);

}  // namespace tavox::py::node::native
