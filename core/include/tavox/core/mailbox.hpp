// What the node hands an entity, and the queue of deliveries of one active
// entity. The mailbox only keeps order and decides what a full queue does;
// its owner answers the askers it hands back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/chain.hpp"
#include "tavox/core/node.hpp"

namespace tavox::core::mailbox {

using node::Target;

// One message for an entity.
struct Deliver {
    std::string actor;
    std::string key;
    bytes::Bytes message;                // written with the type's message schema
    std::optional<Target> reply;  // absent for a tell
    chain::Chain chain;
    bool operator==(const Deliver&) const = default;
};

// The start of an entity, with its initial state written with the state schema.
struct Start {
    std::string actor;
    std::string key;
    std::optional<bytes::Bytes> state;
    bool operator==(const Start&) const = default;
};

using Command = std::variant<Start, Deliver>;

// Results of put, in this order.
struct Queued {
    bool operator==(const Queued&) const = default;
};
// The mailbox is full: the delivery comes back untouched.
struct Declined {
    Deliver delivery;
    bool operator==(const Declined&) const = default;
};
// The mailbox is full and waits: the reply target is kept, the delivery dropped.
struct Parked {
    bool operator==(const Parked&) const = default;
};
using Put = std::variant<Queued, Declined, Parked>;

// Results of withdraw, in this order.
struct Withdrawn {
    std::vector<Target> wake;  // the asker the freed slot wakes, if any
    bool operator==(const Withdrawn&) const = default;
};
struct Unparked {
    bool operator==(const Unparked&) const = default;
};
struct Absent {
    bool operator==(const Absent&) const = default;
};
using Withdrawal = std::variant<Withdrawn, Unparked, Absent>;

struct Taken {
    std::optional<Deliver> delivery;
    std::vector<Target> wake;
};

struct Drained {
    std::vector<Deliver> deliveries;
    std::vector<Target> parked;
};

// Askers a full mailbox that waits parks, per delivery of its bound: far
// more than bursts of local askers need, and a peer's asks cannot grow the
// list without end. Past it the mailbox declines even when it waits.
inline constexpr std::size_t parked_per_slot = 64;

class Mailbox {
public:
    // `bound`: the most deliveries queued at once, none for no bound; `wait`:
    // a full mailbox parks askers instead of declining them (at most
    // `parked_per_slot` times `bound`).
    Mailbox(std::optional<std::size_t> bound, bool wait) : bound_(bound), wait_(wait) {}

    Put put(Deliver delivery);
    // The oldest delivery with at most one parked asker to wake; from an empty
    // queue, every parked asker.
    Taken take();
    Drained drain();
    // The request whose reply target is `target` was cancelled.
    Withdrawal withdraw(const Target& target);

    // Queued deliveries; parked askers do not count.
    std::size_t size() const { return queue_.size(); }
    bool empty() const { return queue_.empty(); }
    bool full() const { return bound_ && queue_.size() >= *bound_; }
    std::size_t parked() const { return parked_.size(); }
    // The most askers parked at once (a bound of any size saturates).
    std::size_t parked_limit() const {
        if (!bound_) return 0;
        return *bound_ > std::numeric_limits<std::size_t>::max() / parked_per_slot
                   ? std::numeric_limits<std::size_t>::max()
                   : parked_per_slot * *bound_;
    }
    std::optional<std::size_t> bound() const { return bound_; }
    bool wait() const { return wait_; }

    // Every queued delivery gets the next sequence number, rising by one.
    std::uint64_t next() const { return next_; }
    // The sequence number of the oldest queued delivery.
    std::optional<std::uint64_t> oldest() const {
        if (queue_.empty()) return std::nullopt;
        return queue_.front().sequence;
    }

private:
    struct Entry {
        std::uint64_t sequence;
        Deliver delivery;
    };

    std::optional<std::size_t> bound_;
    bool wait_;
    std::deque<Entry> queue_;
    std::deque<Target> parked_;
    std::uint64_t next_ = 0;
};

}  // namespace tavox::core::mailbox
