// The system-wide defaults of a node, which an actor type's own options override.
#pragma once

#include <tavox/core/backoff.hpp>

namespace tavox::py::node::defaults {

using core::backoff::Backoff;
using core::backoff::Duration;

struct Settings {
    Duration idle_after{60, 0};
    Duration ask_timeout{10, 0};
    Duration write_timeout{5, 0};
    Duration leave_timeout{30, 0};
    Backoff backoff{2.0, Duration{0, 100'000'000}, Duration{10, 0}};
};

}  // namespace tavox::py::node::defaults
