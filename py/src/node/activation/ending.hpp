// The ending of an activation: released, abandoned, wound down or
// deactivated, it refuses or passes on what waits, writes its last state and
// is over once that settles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "node/activation/mod.hpp"

namespace tavox::py::node::activation {

// A release was asked for: the body ends after its run; `waiter` is told once the activation is over.
void ask_release(nb::handle self, nb::handle waiter);
// The key moved to another node, or its claim was fenced.
void release(nb::handle self);
// The node leaves without waiting for this activation any longer (its body
// did not end when released, or backs off): it ends now, its body let be.
void abandoned(nb::handle self);
void wound_down(nb::handle self);
void pass_on(nb::handle self);
void deactivate(nb::handle self);
void over(nb::handle self);
// The message in hand is refused with the reason the key ends (`shutdown`, or
// it moved), and the key's timers stop.
void drop(nb::handle self, bool shutdown);
// The last state is written; the activation is over once it settles.
void last_write(nb::handle self);
// No last write for a deleted state: in a cluster the node task forgets this claim of the key.
void forget(nb::handle self);
// A run's side let go: its reader leaves, its source is cancelled.
void forsaken(Node& node, Run run);

}  // namespace tavox::py::node::activation
