// After every event: send what the handlers queued, publish member changes,
// apply the minority gate, re-derive which keys this node holds, and report.
#pragma once

#include <optional>

#include "tavox/node/node/held.hpp"
#include "tavox/node/node/task.hpp"

namespace tavox::node::node {

// Sends and reports what the last event queued, publishes member changes,
// applies the minority gate and re-derives which keys this node holds. `now`
// is the instant the event was taken.
void flush(const Sending& sender, Held& held, std::optional<Report>& report, Instant now);

}  // namespace tavox::node::node
