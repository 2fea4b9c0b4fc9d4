// A member's side of the hold: the members it has heard from lately, for
// whom it bars other owners from the keys it promised them. Pure: the
// caller gives every instant, on this node's monotonic clock.
//
// A member that heard from node O at instant t promises none of the keys it
// last promised O to any other owner before t + `granted`, unless O let the
// key go (the replica's entry then says so). O, which counts on it for less
// (Keeping), has stopped answering from memory by then.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <unordered_map>

#include "tavox/core/hold/messages.hpp"
#include "tavox/core/hold/time.hpp"

namespace tavox::core::hold {

class Granting {
public:
    Granting(NodeId own, Duration granted);

    // A renewal from the member `from` while this node places keys on the
    // ring of digest `view`: answered, and counted as heard, only when both
    // rings agree.
    std::optional<Held> hold(const NodeId& from, const Hold& hold, std::uint64_t view, Instant now);
    // The member `from` sent this node a request of its own (a prepare, a
    // write): its answer may count for a hold, so it counts as heard.
    void heard(const NodeId& from, Instant now);
    // Whether a promise to `holder` keeps its key from other owners now.
    // This node bars others from its own keys until it lets them go.
    bool stands(const NodeId& holder, Instant now) const;
    // When `holder`'s hold lapses here; none for this node, or a node not heard.
    std::optional<Instant> lapses(const NodeId& holder) const;
    // Forgets the members not in `members`: a member that left let its keys
    // go, and one removed was long silent.
    void keep_only(const std::set<NodeId>& members);

    Duration span() const { return granted_; }

private:
    NodeId own_;
    Duration granted_;
    std::unordered_map<NodeId, Instant> heard_;
};

}  // namespace tavox::core::hold
