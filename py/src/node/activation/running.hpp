// Runs of the body: each started as a task, its end reported, restarted
// after a back-off, and what the life decides carried out in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/activation.hpp>

#include "node/activation/mod.hpp"

namespace tavox::py::node::activation {

void start(nb::handle self);
void attempt(nb::handle self);
void ended_by(nb::handle self, const std::optional<Deliver>& message, nb::handle exception);
void finish(nb::handle self);

// The restart timer of run `number` went off.
void restarted(nb::handle self, std::uint64_t number);
// The run's Python side is there exactly while the life has a run.
void synced(const State& s);

// What the life's decisions about runs are given.
bool queued(const State& s);
core::activation::Backoff backoff(const Settings& s);
// The run's task ended and its end waits for writes in flight.
bool held_back(const State& s);

}  // namespace tavox::py::node::activation
