/*
 * Keeps two bounded lists of peers, active and passive, and turns local calls and peer messages
 * into effects (Send, Up, Down) handed back to the caller. An inbound message enters through
 * receive; a request for a link goes out through ask, which counts it in asked_, and its answer
 * returns through on_reply, which checks that count before the peer becomes active. A node sits in
 * at most one of the two lists and this node in neither, which add_active_into and add_passive
 * uphold. Random choices share the one rolls_ state.
 */
#include "tavox/core/membership/views.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "tavox/core/rolls.hpp"
#include "tavox/core/broken.hpp"

namespace tavox::core::membership::views {

namespace {

bool contains(const std::vector<NodeId>& list, const NodeId& node) {
    return std::find(list.begin(), list.end(), node) != list.end();
}

}  // namespace

Views::Views(NodeId node, std::uint64_t active_capacity, std::uint64_t passive_capacity, std::uint32_t join_walk,
             std::uint32_t passive_walk, std::uint64_t rolls)
    : node_(std::move(node)),
      active_capacity_(active_capacity),
      passive_capacity_(passive_capacity),
      join_walk_(join_walk),
      passive_walk_(passive_walk),
      rolls_(rolls) {
    if (rolls_ == 0) broken::invariant("a generator state is never zero");
}

bool Views::is_active(const NodeId& node) const { return contains(active_, node); }
bool Views::is_passive(const NodeId& node) const { return contains(passive_, node); }

std::vector<NodeId> Views::sample(const std::vector<NodeId>& nodes, std::size_t k) {
    return rolls::sample(rolls_, nodes, k);
}

// A full view does not refuse: a random member gives way, so the effects run Disconnect and Down
// for the victim, then Up for the newcomer. Nothing happens for this node itself, a node already
// active or a capacity of zero.
void Views::add_active_into(const NodeId& node, std::vector<Effect>& out) {
    if (node == node_ || is_active(node) || active_capacity_ == 0) return;
    if (active_.size() >= active_capacity_) {
        auto at = active_.begin() + std::ptrdiff_t(rolls::pick(rolls_, active_.size()));
        NodeId victim = std::move(*at);
        active_.erase(at);
        // An answer to a request still open now was sent before the victim
        // hears of the eviction: taking it would hold a link the victim drops.
        for (auto& a : asked_) {
            // With two requests open, stale becomes 2. A third request then makes open 3, and
            // answered discards the first two answers and lets the third count.
            if (a.node == victim) a.stale = a.open;
        }
        // Must follow the erase above, since add_passive ignores a node that is still active.
        add_passive(victim);
        out.emplace_back(Send{victim, Disconnect{}});
        out.emplace_back(Down{std::move(victim)});
    }
    std::erase(passive_, node);
    active_.push_back(node);
    refused_ = 0;
    out.emplace_back(Up{node});
}

// The public entry points copy the node first: a caller may pass an element
// of one of the views, which the operation moves.
std::vector<Effect> Views::add_active(const NodeId& node) {
    std::vector<Effect> out;
    add_active_into(NodeId(node), out);
    return out;
}

// A full passive view drops a random entry to make room, and no effect reports it. A node that is
// already known leaves both views as they are.
void Views::add_passive(const NodeId& node) {
    if (node == node_ || is_active(node) || is_passive(node) || passive_capacity_ == 0) return;
    if (passive_.size() >= passive_capacity_) {
        passive_.erase(passive_.begin() + std::ptrdiff_t(rolls::pick(rolls_, passive_.size())));
    }
    passive_.push_back(node);
}

// Down is emitted only if the node was active, and the freed slot is then offered to passive nodes
// at once. With keep the node falls back to the passive view; without it, its passive entry and
// its request counts go too, even if it was not active.
void Views::remove_into(const NodeId& node, bool keep, std::vector<Effect>& out) {
    if (!keep) {
        std::erase(passive_, node);
        std::erase_if(asked_, [&](const Asked& a) { return a.node == node; });
    }
    auto at = std::find(active_.begin(), active_.end(), node);
    if (at == active_.end()) return;
    active_.erase(at);
    if (keep) add_passive(node);
    out.emplace_back(Down{node});
    promote_into(out);
}

std::vector<Effect> Views::remove(const NodeId& node, bool keep) {
    std::vector<Effect> out;
    remove_into(NodeId(node), keep, out);
    return out;
}

void Views::ask(NodeId node, bool priority, std::vector<Effect>& out) {
    auto it = std::find_if(asked_.begin(), asked_.end(), [&](const Asked& a) { return a.node == node; });
    if (it == asked_.end()) {
        // Bounds the table by dropping the oldest entry: capacities of 5 and 30 allow 35. The
        // check for empty matters when both capacities are zero, as there is then nothing to
        // erase.
        if (asked_.size() >= active_capacity_ + passive_capacity_ && !asked_.empty()) asked_.erase(asked_.begin());
        asked_.push_back(Asked{node});
        // The push may have moved the storage, so the iterator is taken anew.
        it = asked_.end() - 1;
    }
    // Stops at the maximum, because wrapping to zero would read as no request open.
    if (it->open < std::numeric_limits<std::uint32_t>::max()) ++it->open;
    out.emplace_back(Send{std::move(node), Neighbor{priority}});
}

// Uses up one open request and tells whether its answer still counts. Stale ones are used up
// first, as they were sent first.
bool Views::answered(const NodeId& node) {
    auto it = std::find_if(asked_.begin(), asked_.end(), [&](const Asked& a) { return a.node == node; });
    // An answer nobody asked for is a contact's welcome of this node's Join.
    if (it == asked_.end()) return true;
    bool current = it->stale == 0;
    if (it->stale > 0) --it->stale;
    if (it->open > 0) --it->open;
    if (it->open == 0) asked_.erase(it);
    return current;
}

// Asks as many passive nodes as there are free slots; they stay passive until they accept. With
// capacity 5 and 2 active, 4 < 5 escalates: three are asked, the first with priority. With 3
// active, 6 < 5 fails, so only enough refusals escalate. With none active, all are asked with
// priority.
void Views::promote_into(std::vector<Effect>& out) {
    // Also keeps the unsigned subtraction below from wrapping.
    if (active_.size() >= active_capacity_) return;
    bool empty = active_.empty();
    // One request with priority from a node left with few neighbours, or
    // refused too often: it may hang by a thread, or not at all, from the rest.
    bool escalate = !empty && (2 * active_.size() < active_capacity_ || refused_ >= escalate_after());
    auto chosen = sample(passive_, std::size_t(active_capacity_ - active_.size()));
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        ask(std::move(chosen[i]), empty || (escalate && i == 0), out);
    }
    // Refusals are forgotten only once a priority request has really gone out.
    if (escalate && !chosen.empty()) refused_ = 0;
}

std::vector<Effect> Views::promote() {
    std::vector<Effect> out;
    promote_into(out);
    return out;
}

void Views::retain(const std::function<bool(const NodeId&)>& keep) {
    std::erase_if(passive_, [&](const NodeId& n) { return !keep(n); });
}

std::vector<Effect> Views::shuffle() {
    if (active_.empty()) return {};
    std::vector<NodeId> offer = sample(active_, 3);
    for (auto& n : sample(passive_, 4)) offer.push_back(std::move(n));
    const NodeId& target = active_[rolls::pick(rolls_, active_.size())];
    std::vector<Effect> out;
    out.emplace_back(Send{target, Shuffle{node_, std::move(offer), passive_walk_}});
    return out;
}

// Each hop lowers the ttl and the last one asks the joiner for a link. With join_walk_ 6 and
// passive_walk_ 3, the node that sees 3 also keeps the joiner as passive, and the node that sees 0
// asks. A node with no other peer to pass it to asks early; one already linked to the joiner ends
// the walk silently.
std::vector<Effect> Views::on_forward_join(const NodeId& sender, const ForwardJoin& m) {
    if (m.joiner == node_ || is_active(m.joiner)) return {};
    // The walk is as long as this node's setting says, whatever a peer sent.
    const std::uint32_t ttl = std::min(m.ttl, join_walk_);
    std::vector<NodeId> candidates;
    for (const auto& n : active_) {
        if (n != sender && n != m.joiner) candidates.push_back(n);
    }
    std::vector<Effect> out;
    if (ttl != 0 && !candidates.empty()) {
        if (ttl == passive_walk_) add_passive(m.joiner);
        const NodeId& next = candidates[rolls::pick(rolls_, candidates.size())];
        out.emplace_back(Send{next, ForwardJoin{m.joiner, ttl - 1}});
    } else {
        ask(m.joiner, false, out);
    }
    return out;
}

std::vector<Effect> Views::on_shuffle(const NodeId& sender, const Shuffle& m) {
    const std::uint32_t ttl = std::min(m.ttl, passive_walk_);
    std::vector<NodeId> candidates;
    for (const auto& n : active_) {
        if (n != sender && n != m.origin) candidates.push_back(n);
    }
    std::vector<Effect> out;
    if (ttl != 0 && !candidates.empty()) {
        const NodeId& next = candidates[rolls::pick(rolls_, candidates.size())];
        out.emplace_back(Send{next, Shuffle{m.origin, m.sample, ttl - 1}});
        return out;
    }
    // The reply is drawn before the offered nodes enter the passive view.
    std::vector<NodeId> reply = sample(passive_, m.sample.size());
    // Added any earlier, these could be drawn into the reply and hand the origin its own offer
    // back.
    add_passive(m.origin);
    for (const auto& n : m.sample) add_passive(n);
    out.emplace_back(Send{m.origin, ShuffleReply{std::move(reply)}});
    return out;
}

// A refusal counts toward escalation only while slots are free. An acceptance that arrives after
// the view has filled up still enters, at the cost of a random member.
void Views::on_reply(const NodeId& sender, const NeighborReply& m, std::vector<Effect>& out) {
    if (!answered(sender)) return;
    if (m.accepted) {
        add_active_into(sender, out);
    } else if (active_.size() < active_capacity_) {
        ++refused_;
    }
}

std::vector<Effect> Views::receive(const NodeId& from, const View& message) {
    const NodeId sender = from;
    std::vector<Effect> out;
    if (std::holds_alternative<Join>(message)) {
        // Listed before the sender enters the view, so the peers told are those active until now,
        // including one about to be evicted. They are sent after the sender's own answer.
        std::vector<Effect> forwards;
        for (const auto& n : active_) {
            if (n != sender) forwards.emplace_back(Send{n, ForwardJoin{sender, join_walk_}});
        }
        add_active_into(sender, out);
        out.emplace_back(Send{sender, NeighborReply{true}});
        for (auto& f : forwards) out.push_back(std::move(f));
    } else if (auto* fj = std::get_if<ForwardJoin>(&message)) {
        return on_forward_join(sender, *fj);
    } else if (auto* n = std::get_if<Neighbor>(&message)) {
        // A priority request is accepted even by a full view, which then evicts; a plain one needs
        // a free slot. A sender already active is simply confirmed.
        if (n->priority || is_active(sender) || active_.size() < active_capacity_) {
            add_active_into(sender, out);
            out.emplace_back(Send{sender, NeighborReply{true}});
        } else {
            out.emplace_back(Send{sender, NeighborReply{false}});
        }
    } else if (auto* r = std::get_if<NeighborReply>(&message)) {
        on_reply(sender, *r, out);
    } else if (std::holds_alternative<Disconnect>(message)) {
        remove_into(sender, true, out);
    } else if (auto* s = std::get_if<Shuffle>(&message)) {
        return on_shuffle(sender, *s);
    } else if (auto* sr = std::get_if<ShuffleReply>(&message)) {
        for (const auto& node : sr->sample) add_passive(node);
    }
    return out;
}

}  // namespace tavox::core::membership::views
