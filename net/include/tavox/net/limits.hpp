// The limits block: the three sizes two nodes must agree on, and the fixed
// durations of connection set-up and keep-alive. One block per node; the pool
// settings and every connection hold a copy.
#pragma once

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

// The largest `message` a connection can carry: an envelope's length is 32
// bits and counts a name byte and a name of up to 255 bytes beside the payload.
inline constexpr std::uint64_t message_most = 0xFFFF'FFFFu - 256;

}  // namespace tavox::net::limits
