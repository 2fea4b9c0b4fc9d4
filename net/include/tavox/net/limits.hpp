// The limits block: the three sizes two nodes must agree on, and the fixed
// durations of connection set-up and keep-alive. One block per node; the pool
// settings and every connection hold a copy.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tavox::net::limits {

using Duration = std::chrono::nanoseconds;

struct Limits {
    std::uint64_t frame = 262'144;      // largest frame payload
    std::uint64_t message = 4'194'304;  // largest envelope payload
    std::uint64_t window = 262'144;     // per-stream credit window
    Duration ping_after = std::chrono::seconds(15);
    Duration ping_timeout = std::chrono::seconds(5);
    Duration handshake_timeout = std::chrono::seconds(5);
    Duration connect_timeout = std::chrono::seconds(5);
    Duration redial_first = std::chrono::milliseconds(100);
    Duration redial_limit = std::chrono::seconds(15);

    bool operator==(const Limits&) const = default;
};

// How long an accepted connection may stay silent before it says its first
// byte: a dialer speaks first, at once, so a fifth of the handshake's time
// is ample for it and short for a socket that only holds a slot.
inline Duration quiet_timeout(const Limits& limits) { return limits.handshake_timeout / 5; }

// How long a node asks a linked peer whether its connection still works,
// when a second connection claims to be that peer: half the handshake's
// time, so that the newcomer is still answered within its own.
inline Duration probe_timeout(const Limits& limits) { return limits.handshake_timeout / 2; }

// The most envelope bytes a node queues for one connection beyond what the
// peer's credit lets out: room for bursts of many messages, and for at
// least 32 largest ones. A peer that takes none of it while it keeps asking
// has its connection ended there, as if it were lost.
inline std::uint64_t sending_limit(const Limits& limits) {
    constexpr std::uint64_t floor = 128ull << 20;
    constexpr std::uint64_t per = 32;
    const std::uint64_t envelope = limits.message + 260;  // length, name and its length
    if (envelope < limits.message || envelope > ~0ull / per) return ~0ull;
    return std::max(floor, per * envelope);
}

// The most bytes a node's connections hold together: envelopes queued to
// send and not yet in frames, and envelopes received that the node has not
// taken. Room for two connections at their sending limit: past it the
// connection with the most queued is ended (its peer takes least of what it
// is sent), and a connection holding envelopes the node has not taken reads
// no more until it takes them. However many connections peers open, what
// they make the node hold stays within it.
inline std::uint64_t holding_limit(const Limits& limits) {
    const std::uint64_t one = sending_limit(limits);
    return one > ~0ull / 2 ? ~0ull : 2 * one;
}

// The largest `message` a connection can carry: an envelope's length is 32
// bits and counts a name byte and a name of up to 255 bytes beside the payload.
inline constexpr std::uint64_t message_most = 0xFFFF'FFFFu - 256;

}  // namespace tavox::net::limits
