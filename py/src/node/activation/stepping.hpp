// Stepping a native body: the keys of a built-in collection type run no
// Python task. Each message is one step on the loop thread: the body turns the
// key's state map and the input into a Turn, and the activation re-arms the
// key's wake-up, sends the request the body asked for, writes the new state,
// and only once the write is confirmed sends the replies. When it takes its
// next input, rests, idles out or ends is the life's to say.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/mailbox.hpp>
#include <tavox/core/node.hpp>
#include <tavox/core/store.hpp>

namespace tavox::py::node::activation {

namespace nb = nanobind;

// What an activation keeps of the step of its native body (under its mutex);
// where the step stands is the life's (`Life::steps`).
struct Steps {
    std::optional<core::mailbox::Deliver> current;  // the message being stepped
    std::uint64_t hold = 0;                          // the hold of that message
    std::optional<core::store::Pages> pending;      // the new state whose write is in flight
    std::vector<std::pair<core::node::Target, core::bytes::Bytes>> parked;  // its replies
    bool resetting = false;                          // that write deletes the record
    std::optional<std::pair<core::bytes::Bytes, std::int64_t>> asking;      // message, request id
    nb::object wake_timer;
};

// The native body's loop: it takes its inputs while it may (`Life::pass`).
void again(nb::handle self);
// Steps the next message, or rests when there is none: true when the loop may
// go on at once, false when a continuation resumes it.
bool step_next(nb::handle self);
// Steps the wake-up the body asked for; true as for `step_next`.
bool step_wake(nb::handle self);
// The timers of an ending activation, taken out to be cancelled.
std::vector<nb::object> timers(Steps& steps);

}  // namespace tavox::py::node::activation
