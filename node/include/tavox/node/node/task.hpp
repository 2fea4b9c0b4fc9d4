// The node task: the one task of a started node that owns all its cluster
// state. It waits on what arrives from the network, its four membership
// timers, the next deadline of its services and its command queue, handles
// one event at a time without awaiting inside a handler, and flushes after
// every event what the handlers queued.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tavox/net/channel.hpp"
#include "tavox/net/endpoint.hpp"
#include "tavox/net/notify.hpp"
#include "tavox/net/oneshot.hpp"
#include "tavox/node/node/ask.hpp"
#include "tavox/node/node/bell.hpp"
#include "tavox/node/node/held.hpp"

namespace tavox::node::node {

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

// Runs until a Stop command, then closes the endpoint gracefully. `ready` is
// the notification the task sleeps on: the endpoint gives it, and `ear`
// hands it each ring of `bell` that follows a command.
asio::awaitable<void> run(net::endpoint::Endpoint endpoint, Held held, Periods periods, Report report,
                          net::channel::Receiver<Ask> commands, net::notify::Notify ready,
                          std::shared_ptr<Bell> bell, Ear ear);

// Carries one command out; false for Stop. `now` is the membership's time.
bool asked(const Sending& sender, Held& held, Ask command, double now);
// Handles one envelope, its sender checked against what it claims.
void received(const Sending& sender, Held& held, net::endpoint::Received envelope, double now);
// Sends and reports what the last event queued, publishes member changes,
// applies the minority gate and re-derives which keys this node holds. `now`
// is the instant the event was taken.
void flush(const Sending& sender, Held& held, std::optional<Report>& report, Instant now);
// The node task is awake at `now`, before it handles what it took: true when it
// had not run for its grace or longer, and for a heartbeat period at least
// (its process was stopped, or starved of the processor). Meanwhile the other members may have taken this node for
// dead and activated its keys elsewhere, and written them there, while the
// activations here kept the state they had: every activation of a key that is
// not pinned is let go, so that the next command for the key activates it
// anew from its replicas. A pinned key has no other owner.
bool awake(Held& held, Instant now);
// The deadline pass of the services and the waiting queue.
void operations(const Sending& sender, Held& held);
// When the deadline pass is next due.
std::optional<Instant> earliest(Held& held);

}  // namespace tavox::node::node
