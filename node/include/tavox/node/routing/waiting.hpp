// The routed commands a node cannot send yet: their key has no owner to route
// to, a wrong owner bounced them and their retry is not due, or earlier
// commands of the same key wait. One first-in-first-out queue per key keeps
// each key's commands in order; a command whose time-out passed leaves as
// expired. Plain data: every operation is given the current instant.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavox/node/instant.hpp"
#include "tavox/node/routing/wire.hpp"

namespace tavox::node::routing::waiting {

using instant::Duration;
using instant::Instant;

struct Entry {
    wire::Routed routed;
    Instant retry_at;  // not released as ready before this
    Instant expires;   // released as expired from this on
};

struct Released {
    wire::Routed routed;
    bool expired = false;
};

// A key: its actor type name and key.
using Key = std::pair<std::string, std::string>;

// Orders keys bytewise by type name, then key; looks them up by views.
struct KeyOrder {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::pair<std::string_view, std::string_view>(a.first, a.second) <
               std::pair<std::string_view, std::string_view>(b.first, b.second);
    }
};

class Waiting {
public:
    // The most entries the node keeps waiting, for all keys together. The
    // caller checks `count` against it before `keep`.
    static constexpr std::uint64_t default_capacity = 100'000;

    // The most bytes the waiting commands may hold, for all keys together,
    // unless the node says otherwise.
    static constexpr std::uint64_t default_bytes = 128ull << 20;

    explicit Waiting(std::uint64_t capacity = default_capacity, std::uint64_t bytes_capacity = default_bytes)
        : capacity_(capacity), bytes_capacity_(bytes_capacity) {}

    // What a command costs the queue: its payload, its key and a little more.
    static std::uint64_t weight(const wire::Routed& routed);

    // Appends at the back of the key's queue: retried from now + delay,
    // expired from now + timeout.
    void keep(wire::Routed routed, Instant now, Duration delay, Duration timeout);
    // The keys that have waiting commands, in order.
    std::vector<Key> keys() const;
    bool holds(std::string_view actor, std::string_view key) const;
    // Withdraws every waiting delivery of the key whose reply target is the
    // cancelled request; true when one was.
    bool cancel(const wire::Cancel& cancel);
    // Takes from the front of the key's queue the expired entries and, unless
    // the key still has no owner to route to, the entries due for retry;
    // stops at the first entry that may not leave, so none overtakes another.
    std::vector<Released> release(std::string_view actor, std::string_view key, bool still_waiting, Instant now);

    std::uint64_t count() const { return count_; }
    std::uint64_t capacity() const { return capacity_; }
    bool full() const { return count_ >= capacity_; }
    // The bytes the waiting commands hold, and whether `routed` would take
    // them past the byte capacity.
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t bytes_capacity() const { return bytes_capacity_; }
    bool fits(const wire::Routed& routed) const {
        auto w = weight(routed);
        return w <= bytes_capacity_ && bytes_ <= bytes_capacity_ - w;
    }
    // When the node looks at the queue next: set by the first `keep` into an
    // empty queue set and after every release pass.
    std::optional<Instant> since() const { return since_; }
    void set_since(Instant at) { since_ = at; }

private:
    std::map<Key, std::deque<Entry>, KeyOrder> queues_;
    std::uint64_t count_ = 0;
    std::uint64_t capacity_;
    std::uint64_t bytes_ = 0;
    std::uint64_t bytes_capacity_;
    std::optional<Instant> since_;
};

}  // namespace tavox::node::routing::waiting
