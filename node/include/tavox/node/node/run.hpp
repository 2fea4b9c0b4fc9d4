// The loop of the node task and its deadline pass. The turns of the node
// task, apart from how it waits between them: each turn takes one event (an
// envelope, a tick of one of the four membership timers, the services'
// deadline or a command), looking at the sources from a random one on so that
// none starves the others, handles it and flushes. The node task runs the
// turns over the transport and sleeps on asio in between; a simulation runs
// the same turns over its own clock and network.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tavox/net/channel.hpp"
#include "tavox/net/endpoint.hpp"
#include "tavox/net/notify.hpp"
#include "tavox/node/node/ask.hpp"
#include "tavox/node/node/bell.hpp"
#include "tavox/node/node/held.hpp"
#include "tavox/node/node/task.hpp"

namespace tavox::node::node {

// Runs until a Stop command, then closes the endpoint gracefully. `ready` is
// the notification the task sleeps on: the endpoint gives it, and `ear`
// hands it each ring of `bell` that follows a command.
asio::awaitable<void> run(net::endpoint::Endpoint endpoint, Held held, Periods periods, Report report,
                          net::channel::Receiver<Ask> commands, net::notify::Notify ready,
                          std::shared_ptr<Bell> bell, Ear ear);

// The node task is awake at `now`, before it handles what it took: true when it
// had not run for its grace or longer, and for a heartbeat period at least
// (its process was stopped, or starved of the processor). Meanwhile the other members may have taken this node for
// dead and activated its keys elsewhere, and written them there, while the
// activations here kept the state they had: they are let go (`Held::let_go`).
bool awake(Held& held, Instant now);
// Each heartbeat: the hold renewed at every member, the activations whose
// hold lapsed let go, and the holders that keep prepares back asked again.
void renewing(const Sending& sender, Held& held, Instant now);
// The deadline pass of the services and the waiting queue.
void operations(const Sending& sender, Held& held);
// When the deadline pass is next due.
std::optional<Instant> earliest(Held& held);

// Where the turns take what arrived. Neither waits.
class Inlet {
public:
    virtual ~Inlet() = default;
    // The next envelope, or the text of a transport notice; none when nothing
    // waits. With `hold_actors`, envelopes of the channel "actors" wait and
    // the others come (`net::endpoint::Endpoint::try_recv`).
    virtual std::optional<std::expected<net::endpoint::Received, std::string>> envelope(bool hold_actors) = 0;
    // The next command; none when nothing waits.
    virtual std::optional<Ask> command() = 0;
};

class Loop {
public:
    // `seed` draws the branch each turn looks at first.
    Loop(Held& held, const Periods& periods, std::optional<Report> joined, Inlet& inlet, const Sending& sender,
         std::uint64_t seed);

    enum class Turn { handled, idle, stop };

    // Joins the membership and flushes; once, before the first turn.
    void begin();
    // Takes one event and flushes after it. Idle: nothing was ready, and
    // `wake` says until when the loop may sleep (a tick or a deadline).
    Turn turn(Instant& wake);

    // Seconds since the loop began, the membership's time, at `at`.
    double seconds(Instant at) const;
    // What the last turn that took an event took, for a message about a
    // loop that never rests: "an envelope", "the heartbeat", ...
    std::string_view took() const;

private:
    enum Branch { envelope, heartbeat, graft, shuffle, entropy, deadline, command, branches };
    Branch took_ = branches;

    // None when the branch had nothing; else whether to go on.
    std::optional<bool> take(Branch branch, std::optional<std::optional<Instant>>& due, Instant now);
    std::uint64_t draw();

    Held& held_;
    Inlet& inlet_;
    const Sending& sender_;
    const Instant started_;
    const std::array<Duration, 4> period_;
    // Each timer ticks at once, then at every whole period after it started.
    std::array<Instant, 4> tick_;
    std::optional<Report> report_;
    std::uint64_t rng_;
    // The last turn held actor envelopes back for a crowded host.
    bool crowded_ = false;
};

}  // namespace tavox::node::node
