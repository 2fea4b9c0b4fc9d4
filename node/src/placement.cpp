/*
 * Decides which nodes hold a key and which one owns it, from the members, the ring built of them
 * and the replica count of each type. Each update rebuilds the ring if the members changed and
 * plans, type by type, the steps by which this node gains ranges; a step stays pending until it is
 * released. Lookups use the current ring, except for a key that a pending step is still receiving,
 * which stays on the ring before that step. Tokens and first replicas are cached by key, and every
 * update makes the cached replicas stale by raising the epoch.
 */
#include "tavox/node/placement.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <set>

#include "tavox/core/handoff/ranges.hpp"

namespace tavox::node::placement {

using core::placement::chain;
using core::placement::pinned;
using core::placement::token;
using core::placement::tokens_per_node;

namespace {

// The type's count capped at the ring's member count; all of them without a count.
std::size_t width(const Ring& ring, std::optional<std::uint64_t> count) {
    const std::size_t members = ring.members.size();
    // On a ring of 2 members a count of 3 gives 2, and so does no count at all.
    return count ? std::size_t(std::min<std::uint64_t>(*count, members)) : members;
}

// The digest of the ring's members, each its address and incarnation.
std::uint64_t view_of(const Ring& ring) {
    core::bytes::Bytes bytes;
    for (const auto& m : ring.members) {
        if (m.address) bytes.insert(bytes.end(), m.address->begin(), m.address->end());
        // The zero byte ends the address, so bytes that shift between address and incarnation give
        // a different digest.
        bytes.push_back(0);
        bytes.insert(bytes.end(), m.incarnation.begin(), m.incarnation.end());
    }
    return core::placement::digest(bytes);
}

bool same_members(const Ring& ring, const std::set<NodeId>& ids) {
    // With equal sizes, finding each ring member among the ids is enough, because the ring was
    // built from a set and has no duplicates.
    if (ring.members.size() != ids.size()) return false;
    return std::all_of(ring.members.begin(), ring.members.end(), [&](const NodeId& n) { return ids.contains(n); });
}

}  // namespace

// One slot per hash, so two keys of the same slot push each other out. The reference is good only
// until the next call, which may refill that slot.
Tokens::Kept& Tokens::kept(std::string_view actor, std::string_view key) {
    // Longer names do not fit a slot and have their token computed anew each time. This bound is
    // also what lets the sizes below be stored in 8 bits.
    if (actor.size() + key.size() > longest) {
        unkept_ = Kept{token(actor, key)};
        return unkept_;
    }
    const std::hash<std::string_view> hash;
    auto& slot = slots_[(hash(key) * 31 + hash(actor)) % slots];
    // The sizes are compared as well because the text has no separator: "ab" with "c" and "a" with
    // "bc" are both stored as "abc".
    if (slot.used && slot.actor == actor.size() && slot.key == key.size() &&
        actor == std::string_view(slot.text, slot.actor) && key == std::string_view(slot.text + slot.actor, slot.key))
        return slot.kept;
    std::copy(actor.begin(), actor.end(), slot.text);
    std::copy(key.begin(), key.end(), slot.text + actor.size());
    slot.actor = std::uint8_t(actor.size());
    slot.key = std::uint8_t(key.size());
    // A whole new Kept also discards the first replica cached for the key that was here before.
    slot.kept = Kept{token(actor, key)};
    slot.used = true;
    return slot.kept;
}

void Counts::learn(std::string_view actor, std::uint64_t replicas) {
    auto [it, added] = counts_.try_emplace(std::string(actor), replicas);
    if (added) return;
    // A type that was given up and now gets its count no longer uses up the limit on uncounted
    // types.
    if (!it->second) --uncounted_;
    it->second = replicas;
}

void Counts::give_up(std::string_view actor) {
    // A count already learned is never overwritten, and the limit bounds how many unknown names
    // can be remembered.
    if (uncounted_ >= uncounted_limit || counts_.contains(actor)) return;
    counts_.emplace(std::string(actor), std::nullopt);
    ++uncounted_;
}

std::optional<std::uint64_t> Counts::count(std::string_view actor) const {
    auto it = counts_.find(actor);
    // Unknown and given-up types both come back empty, which width reads as all members.
    return it == counts_.end() ? std::nullopt : it->second;
}

bool available(Status status) { return status == Status::alive || status == Status::suspect; }

std::vector<Step> Placement::update(const std::vector<Member>& members, const Counts& counts) {
    // Raised even if the ring stays the same, since a changed status alone can change the first
    // available replica.
    ++epoch_;
    members_.clear();
    std::set<NodeId> ids;
    for (const auto& m : members) {
        members_.insert_or_assign(m.node, m);
        ids.insert(m.node);
    }
    // Only a change in the set of ids rebuilds the ring; a node going from alive to suspect leaves
    // the ring and its view as they are.
    if (!ring_ || !same_members(*ring_, ids)) {
        if (ids.empty())
            ring_.reset();
        else
            ring_ = Ring::build(std::vector<NodeId>(ids.begin(), ids.end()), tokens_per_node);
        view_ = ring_ ? view_of(*ring_) : 0;
    }
    std::vector<Step> out;
    for (const auto& [actor, count] : counts.all()) {
        if (!ring_) continue;
        const Ring& next_ring = *ring_;
        auto& pending = pending_[actor];
        // New steps continue from the end of the last pending one, or from the type's last ring if
        // none is pending.
        std::optional<Ring> base;
        if (!pending.empty())
            base = pending.back().to;
        else if (auto it = rings_.find(actor); it != rings_.end())
            base = it->second;
        // Without an own id there is nothing to receive, so the type just takes the new ring.
        if (!node_) {
            rings_.insert_or_assign(actor, next_ring);
            continue;
        }
        const NodeId& own = *node_;
        Ring from;
        // With no base, or one that names only this node, there is no other node to have gained
        // from, so the chain starts from a ring derived from the new one.
        bool others = base && std::any_of(base->members.begin(), base->members.end(),
                                          [&](const NodeId& n) { return n != own; });
        if (others)
            from = std::move(*base);
        else
            from = next_ring.has(own) ? next_ring.applied(own, tokens_per_node) : next_ring;
        Ring prev = std::move(from);
        // Each ring of the chain is compared with the one before it. One that brings this node no
        // ranges leaves no step, yet still becomes the start of the next comparison.
        for (auto& next : chain(prev, next_ring, tokens_per_node)) {
            auto ranges = core::handoff::ranges::gained(prev, next, own, width(next, count));
            if (!ranges.empty()) {
                Step step{actor, prev, next, std::move(ranges)};
                pending.push_back(step);
                out.push_back(std::move(step));
            }
            prev = std::move(next);
        }
        // The replaced ring is saved before the next line overwrites it, and only if it differs;
        // otherwise an update without change would lose the ring that kept still reads.
        if (auto it = rings_.find(actor); it != rings_.end() && !(it->second == prev))
            previous_.insert_or_assign(actor, std::move(it->second));
        rings_.insert_or_assign(actor, std::move(prev));
    }
    // Stays true once two members were seen, even if the node is alone again later.
    clustered_ = clustered_ || ids.size() >= 2;
    return out;
}

// Joins the ranges of the type's present ring and of the one before it, without merging, so a
// range may appear twice.
std::vector<Range> Placement::kept(std::string_view actor, const Counts& counts) const {
    if (!node_) return {};
    std::vector<Range> out;
    for (const auto* rings : {&rings_, &previous_}) {
        auto it = rings->find(actor);
        if (it == rings->end()) continue;
        auto ranges = it->second.ranges_of(*node_, width(it->second, counts.count(actor)));
        std::move(ranges.begin(), ranges.end(), std::back_inserter(out));
    }
    return out;
}

void Placement::learned(std::string_view actor) {
    // Gives a type first met in a running cluster the current ring as its base; without it the
    // next update would treat the type as having none.
    if (ring_ && clustered_ && !rings_.contains(actor)) rings_.emplace(std::string(actor), *ring_);
}

void Placement::released(const Step& step) {
    auto it = pending_.find(step.actor);
    if (it == pending_.end()) return;
    // Steps are matched by value, as update returned copies of the pending ones.
    std::erase(it->second, step);
}

// The reference is into the pending list, so it must not be held across update or released.
const std::vector<Step>& Placement::pending(std::string_view actor) const {
    static const std::vector<Step> none;
    auto it = pending_.find(actor);
    return it == pending_.end() ? none : it->second;
}

std::optional<NodeId> Placement::first_available(const std::vector<NodeId>& nodes) const {
    for (const auto& n : nodes) {
        auto it = members_.find(n);
        if (it != members_.end() && available(it->second.status)) return n;
    }
    return std::nullopt;
}

const Ring* Placement::ring_of(std::string_view actor, std::string_view key, const Transfers& transfers) const {
    if (!ring_) return nullptr;
    // Steps are in order, so the earliest one still receiving the key decides.
    for (const auto& step : pending(actor))
        if (transfers.receiving(step, key)) return &step.from;
    return &*ring_;
}

std::optional<NodeId> Placement::first_available(const Ring& ring, std::string_view actor, std::string_view key,
                                                 const Counts& counts) const {
    auto& kept = tokens_.kept(actor, key);
    const auto n = width(ring, counts.count(actor));
    // Kept only for the current ring: a key still arriving is placed on an
    // earlier one, looked at each time.
    const bool current = &ring == &*ring_;
    // The width is checked beside the epoch because a newly learned count changes it without an
    // update.
    if (current && kept.epoch == epoch_ && kept.width == n) {
        // A cached -1 means that no replica was available, which saves the search as well.
        if (kept.first < 0) return std::nullopt;
        return ring.members[std::size_t(kept.first)];
    }
    auto first = ring.first_replica(kept.token, n, [&](std::uint32_t m) {
        auto it = members_.find(ring.members[m]);
        return it != members_.end() && available(it->second.status);
    });
    // Values that do not fit the narrow cache fields are not cached: a larger index would turn
    // negative and read as none.
    if (current && n <= std::numeric_limits<std::uint32_t>::max() &&
        (!first || *first <= std::uint32_t(std::numeric_limits<std::int32_t>::max()))) {
        kept.epoch = epoch_;
        kept.width = std::uint32_t(n);
        kept.first = first ? std::int32_t(*first) : -1;
    }
    if (!first) return std::nullopt;
    return ring.members[*first];
}

std::vector<NodeId> Placement::replicas(std::string_view actor, std::string_view key, const Counts& counts,
                                        const Transfers& transfers) const {
    // A pinned key ignores ring and count: it lives on the one node that advertises its address,
    // or nowhere.
    if (auto address = pinned(key)) {
        if (auto node = advertised(*address)) return {*node};
        return {};
    }
    const Ring* ring = ring_of(actor, key, transfers);
    if (!ring) return {};
    return ring->replicas(tokens_.of(actor, key), width(*ring, counts.count(actor)));
}

// Every command passes here: the first available replica is found without
// building the list of replicas.
std::optional<NodeId> Placement::owner(std::string_view actor, std::string_view key, const Counts& counts,
                                       const Transfers& transfers) const {
    if (pinned(key)) return first_available(replicas(actor, key, counts, transfers));
    const Ring* ring = ring_of(actor, key, transfers);
    if (!ring) return std::nullopt;
    return first_available(*ring, actor, key, counts);
}

bool Placement::keeps(std::string_view actor, std::string_view key, const Counts& counts,
                      const Transfers& transfers) const {
    if (!node_) return false;
    // Asks whether this node is among the replicas, whatever its status is.
    auto nodes = replicas(actor, key, counts, transfers);
    return std::find(nodes.begin(), nodes.end(), *node_) != nodes.end();
}

// Unlike owner, ignores transfers: the answer is where the key belongs on the current ring, even
// while it is still arriving.
std::optional<NodeId> Placement::destination(std::string_view actor, std::string_view key,
                                             const Counts& counts) const {
    if (auto address = pinned(key)) {
        auto node = advertised(*address);
        // at cannot throw here, since advertised picks its node from members_.
        if (node && available(members_.at(*node).status)) return node;
        return std::nullopt;
    }
    if (!ring_) return std::nullopt;
    return first_available(*ring_, actor, key, counts);
}

std::optional<NodeId> Placement::advertised(std::string_view address) const {
    const Member* best = nullptr;
    // False sorts before true, so available members come first and then the lower status. This
    // settles the choice when several incarnations share one address.
    auto rank = [](const Member& m) { return std::pair{!available(m.status), m.status}; };
    for (const auto& [id, m] : members_) {
        if (!id.address || *id.address != address) continue;
        if (!best || rank(m) < rank(*best)) best = &m;
    }
    if (!best) return std::nullopt;
    return best->node;
}

}  // namespace tavox::node::placement
