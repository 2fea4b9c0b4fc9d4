// The turns of the node task, apart from how it waits between them: each
// turn takes one event (an envelope, a tick of one of the four membership
// timers, the services' deadline or a command), looking at the sources from
// a random one on so that none starves the others, handles it and flushes.
// The node task runs the turns over the transport and sleeps on asio in
// between; a simulation runs the same turns over its own clock and network.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tavox/net/endpoint.hpp"
#include "tavox/node/node/ask.hpp"
#include "tavox/node/node/held.hpp"
#include "tavox/node/node/task.hpp"

namespace tavox::node::node {

// Where the turns take what arrived. Neither waits.
class Inlet {
public:
    virtual ~Inlet() = default;
    // The next envelope, or the text of a transport notice; none when nothing waits.
    virtual std::optional<std::expected<net::endpoint::Received, std::string>> envelope() = 0;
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

private:
    enum Branch { envelope, heartbeat, graft, shuffle, entropy, deadline, command, branches };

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
    // The last turn left envelopes untaken for a crowded host.
    bool crowded_ = false;
};

}  // namespace tavox::node::node
