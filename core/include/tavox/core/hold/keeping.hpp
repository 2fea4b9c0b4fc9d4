// The owner's side of the hold: how long each member is known to bar other
// owners from this node's keys, as its answers to this node's renewals (and
// its answers to this node's prepares and writes) show. Pure: the caller
// gives every instant, on this node's monotonic clock.
//
// A member that answers a message sent at instant t heard this node after t,
// and bars other owners from the keys it promised this node for `granted`
// after it heard (Granting). On this node's clock that is at least `counted`
// after t: `counted` is `granted` shortened by twice the largest difference
// of clock rates the cluster allows (`drift`), so that a member whose clock
// runs fast and an owner whose clock runs slow still agree.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <unordered_map>
#include <utility>

#include "tavox/core/hold/messages.hpp"
#include "tavox/core/hold/time.hpp"

namespace tavox::core::hold {

// The clocks of two members run at rates that differ by at most this part
// (1%: far beyond what a quartz clock drifts, or what NTP slews a clock by).
inline constexpr double drift = 0.01;

// What an owner counts on of a hold granted for `granted`: 2% less.
Duration counted(Duration granted);

class Keeping {
public:
    Keeping(NodeId own, Duration counted);

    // A renewal round: the Hold each member is sent now.
    Hold renew(std::uint64_t view, Instant now);
    // A member's answer to a renewal (`from`, the envelope's sender), while
    // this node places keys on the ring of digest `view`.
    void held(const NodeId& from, const Held& held, std::uint64_t view);
    // Whether `node` has barred other owners from this node's keys without a
    // break since `since`, when it answered a message sent then, until `now`.
    // This node always holds for itself.
    bool covers(const NodeId& node, Instant since, Instant now) const;
    // Forgets the members not in `members`.
    void keep_only(const std::set<NodeId>& members);

    Duration span() const { return counted_; }
    std::size_t size() const { return stretches_.size(); }

    // The renewals still awaited at most: older ones no longer matter.
    static constexpr std::size_t rounds_kept = 64;

private:
    // An unbroken stretch of time in which a member held for this node.
    struct Stretch {
        Instant since, until;
    };

    NodeId own_;
    Duration counted_;
    std::uint64_t round_ = 0;
    // The rounds sent whose answers still count: round and instant sent.
    std::deque<std::pair<std::uint64_t, Instant>> rounds_;
    std::unordered_map<NodeId, Stretch> stretches_;
};

}  // namespace tavox::core::hold
