// The node task: the one task of a started node that owns all its cluster
// state. It waits on what arrives from the network, its four membership
// timers, the next deadline of its services and its command queue, handles
// one event at a time without awaiting inside a handler, and flushes after
// every event what the handlers queued. Its parts: the loop and its deadline
// pass (run.hpp), the commands (asked.hpp), what arrives (received.hpp) and
// what follows every event (flush.hpp); here, what they share.
#pragma once

#include <expected>
#include <string>

#include "tavox/net/oneshot.hpp"
#include "tavox/node/instant.hpp"

namespace tavox::node::node {

using instant::Duration;

// The four periods of the membership rounds; none is zero.
struct Periods {
    Duration heartbeat;
    Duration graft_after;
    Duration shuffle_every;
    Duration anti_entropy;
};

// Answered once: success when the node joined, or the transport's text of a
// refusal before that.
using Report = net::oneshot::Sender<std::expected<void, std::string>>;

}  // namespace tavox::node::node
