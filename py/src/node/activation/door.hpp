// The one door to an activation: every change of what its life decides goes
// through `act`, which decides under the activation's lock and carries out
// what was decided after it, with `carry`, the one interpreter of the life's
// effects. The rest of the activation's room reads and keeps its Python side
// (futures, tasks, timers, messages) under the same lock, never across a call
// into Python.
#pragma once

#include <utility>

#include <nanobind/nanobind.h>
#include <tavox/core/activation.hpp>

#include "node/activation/mod.hpp"

namespace tavox::py::node::activation {

// Carries out what the life decided, in order. A failure skips what follows
// it but the finish, and is raised once the finish ran. `exception` is what
// the run's body raised, for its failure's report. True when a native body
// may take its next input at once (it stepped one and nothing is in flight).
bool carry(nb::handle self, const core::activation::Effects& effects, nb::handle exception = nb::handle());

// `decide` runs under the activation's lock with its state and returns the
// life's effects; they are carried out after the lock. True as for `carry`.
template <class Decide>
bool act(nb::handle self, Decide&& decide) {
    auto& a = get(self);
    core::activation::Effects effects;
    {
        auto lock = a.held();
        effects = std::forward<Decide>(decide)(a.state);
    }
    if (effects.empty()) return false;
    return carry(self, effects);
}

}  // namespace tavox::py::node::activation
