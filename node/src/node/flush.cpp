// After every event: send what the handlers queued, publish member changes,
// apply the minority gate, re-derive which keys this node holds, and report.
#include "tavox/node/node/flush.hpp"

#include <algorithm>

#include "tavox/core/handoff/sweep.hpp"
#include "tavox/node/membership/wire.hpp"
#include "tavox/node/replication/wire.hpp"

namespace tavox::node::node {

namespace {

using membership::service::Status;

// Placement as the sweep sees it: acting owners and replica lists.
class Where final : public core::handoff::sweep::Where {
public:
    explicit Where(Held& held) : held_(held) {}
    const NodeId& own() const override { return held_.own(); }
    std::optional<NodeId> owner(std::string_view actor, std::string_view key) const override {
        return held_.owner(actor, key);
    }
    std::vector<NodeId> replicas(std::string_view actor, std::string_view key) const override {
        return held_.placement.replicas(actor, key, held_.counts, held_.handoff);
    }

private:
    Held& held_;
};

// The members the handoff counts as live: alive, leaving or suspect.
std::set<NodeId> live(const std::vector<Member>& list) {
    std::set<NodeId> out;
    for (const auto& m : list)
        if (m.status == Status::alive || m.status == Status::leaving || m.status == Status::suspect)
            out.insert(m.node);
    return out;
}

// The members declared dead: gone for good, unlike a leaver that lingers.
std::set<NodeId> dead(const std::vector<Member>& list) {
    std::set<NodeId> out;
    for (const auto& m : list)
        if (m.status == Status::dead) out.insert(m.node);
    return out;
}

// The members no answer comes from any more: dead ones, and those gone from
// the list since it was last published (they left).
std::vector<NodeId> lost(const std::vector<Member>& list, const std::vector<Member>& before) {
    std::vector<NodeId> out;
    for (const auto& m : list)
        if (m.status == Status::dead) out.push_back(m.node);
    for (const auto& m : before)
        if (std::none_of(list.begin(), list.end(), [&](const Member& now) { return now.node == m.node; }))
            out.push_back(m.node);
    return out;
}

// The handoff answers pulls for the ranges the placement keeps here, no others.
void keeping(Held& held) {
    for (const auto& [actor, count] : held.counts.all()) held.handoff.keeps(actor, held.placement.kept(actor, held.counts));
}

// A member-list change: placement and handoff follow, asks in flight to dead
// members and to those that left settle, the host and the handle see the new list.
void changed(Held& held) {
    auto list = held.members->members();
    held.handoff.knows(live(list), dead(list));
    // Before it has joined a node knows only part of the cluster: a ring of
    // that part would have it pull the keys it gains from the few members it
    // knows, and then count itself a replica of keys the others hold newer.
    // Its placement starts from the list it joins with, once that list
    // holds every member it has a record of: a ring without the members the
    // others hold suspect or dead would name other sources for its keys, and
    // a pull from those would leave it a replica that missed what they held.
    if (held.members->joined() && (held.placed || !held.members->unvouched())) {
        held.placed = true;
        for (auto& step : held.placement.update(list, held.counts)) {
            std::optional<handoff::service::Type> type;
            if (auto kind = held.kinds.find(step.actor); kind != held.kinds.end())
                type = handoff::service::Type{kind->second.pinned, kind->second.replicas, kind->second.write};
            held.handoff.begin(step, type);
        }
        keeping(held);
        // What was held aside for keys this node keeps now, or is being
        // handed, is its replica's.
        held.unkept.settle(held.replication.replica(), [&](std::string_view actor, std::string_view key) {
            return (!core::placement::pinned(key) && held.handoff.arriving(actor, core::placement::token(actor, key))) ||
                   held.placement.keeps(actor, key, held.counts, held.handoff);
        });
    }
    held.forsake(lost(list, held.listed), true);
    held.listed = list;
    held.holders();
    held.node.reach()->members.set(list);
    held.host->members(std::move(list));
    for (auto& t : held.members->transitions())
        held.host->observe(events::MemberChanged{std::move(t.node), t.to, t.from});
}

// The minority gate; true when it changed whether this node may own keys.
// The grace is for a node that had a majority and lost it: the others take
// it for dead no sooner than dead_after after they last heard it, and its
// grace is half of that. A node that joined a side without a majority may
// find the others there taken for dead long ago, and their keys owned on the
// larger side: it owns nothing until it has had a majority.
//
// A node that joins, or starts again, while members are suspect or dead
// holds their records before it can list them (it never saw them alive, and
// lists them once most of the others told it of them): until then its ring
// lacks nodes the others place keys on, so it owns nothing. Once it has
// owned with a whole list, a record only one member tells of (which could be
// made up) holds nothing back.
bool gate(Held& held, Instant now) {
    bool may;
    if (held.members->majority()) {
        held.minority_since.reset();
        if (held.members->joined() && !held.members->unvouched()) held.majority_seen = true;
        may = held.majority_seen || !held.members->unvouched();
    } else {
        if (!held.minority_since) held.minority_since = now;
        may = held.majority_seen && now < instant::later(*held.minority_since, held.grace);
    }
    bool gated = may != held.may_own;
    held.may_own = may;
    return gated;
}

void reevaluate(const Sending& sender, Held& held, Instant now) {
    for (auto& step : held.handoff.released()) held.placement.released(step);
    // Replica sets may have changed (members, or a transfer that ended):
    // a take in flight runs again over the replicas placement names now.
    held.replication.regroup([&](const auto& key) { return held.around(key.actor, key.key); });
    std::vector<core::handoff::sweep::Kept> kept;
    const auto& replica = held.replication.replica();
    for (const auto& [actor, _] : held.counts.all())
        for (auto& key : replica.keys(actor)) {
            bool active = replica.marked(actor, key);
            kept.push_back({actor, std::move(key), active});
        }
    std::vector<core::handoff::sweep::View> attached(held.attached.begin(), held.attached.end());
    auto swept = core::handoff::sweep::sweep(kept, attached, Where(held));
    for (auto& e : swept.release) {
        // Released first: the activation knows the key moved when its take ends.
        held.host->release(e.actor, e.key);
        held.replication.moved(e);
    }
    for (auto& e : swept.attach) held.host->attach(held.node, std::move(e.actor), std::move(e.key));
    held.handoff.give(std::move(swept.handovers), replica, now);
    held.release(sender);
}

// What this node sends in bulk of its own accord goes through the outbox:
// its owners' requests (a write's parts above all) and the batches of its
// handoff streams. Answers to other nodes go straight out.
struct Bulk {
    std::optional<Outbox::Series> series;
    bool fresh = false;
};

std::optional<Bulk> in_bulk(const replication::wire::Message& message) {
    namespace messages = core::replication::messages;
    namespace pull = core::handoff::messages;
    if (auto* request = std::get_if<messages::Request>(&message)) {
        if (auto* accept = std::get_if<messages::Accept>(request))
            return Bulk{Outbox::Series{Outbox::Series::write, accept->actor, accept->key}, accept->part == 0};
        return Bulk{};
    }
    if (auto* p = std::get_if<pull::Pull>(&message)) {
        if (auto* range = std::get_if<pull::RangeKeys>(p))
            return Bulk{Outbox::Series{Outbox::Series::range, range->actor, {}, range->transfer}, range->part == 0};
        if (auto* hand = std::get_if<pull::HandKeys>(p))
            return Bulk{Outbox::Series{Outbox::Series::hand, hand->actor, {}}, hand->part == 0};
    }
    return std::nullopt;
}

}  // namespace

void flush(const Sending& sender, Held& held, std::optional<Report>& report, Instant now) {
    // A message with a value msgpack cannot write (2^32 bytes or more) is
    // not sent: membership gossips again, replication times out its round.
    core::bytes::Bytes bytes;
    for (auto& out : held.members->take()) {
        bytes.clear();
        if (membership::wire::encode_into(out.message, bytes)) (void)sender.send(out.target, "membership", bytes);
    }

    for (auto& [actor, key] : held.replication.accepted_from_others()) {
        if (!held.replication.replica().marked(actor, key)) continue;
        if (auto owner = held.owner(actor, key); owner && *owner == held.own())
            held.host->attach(held.node, std::move(actor), std::move(key));
    }
    held.replication.lay(now);

    // A member took this node for dead (a cut that one side saw, a pause):
    // its keys may have been activated and written elsewhere meanwhile, and
    // an activation here would answer from the state it had until its next
    // write is refused, however long that takes.
    if (held.members->held_dead()) held.let_go();

    bool listed = held.members->changed() || (!held.placed && held.members->joined() && !held.members->unvouched());
    if (listed) changed(held);
    bool gated = gate(held, now);
    bool moved = held.handoff.moved();
    if (listed || gated || moved) reevaluate(sender, held, now);

    auto send = [&](std::vector<handoff::service::Outgoing> outgoing) {
        for (auto& out : outgoing) {
            bytes.clear();
            if (!replication::wire::encode_into(out.message, bytes)) continue;
            if (auto bulk = in_bulk(out.message))
                held.outbox.put(sender, out.to, std::move(bulk->series), bulk->fresh, bytes);
            else
                (void)sender.send(net::pool::Node{out.to}, "replication", bytes);
        }
    };
    auto outgoing = held.replication.outgoing();
    for (auto& out : held.handoff.outgoing()) outgoing.push_back(std::move(out));
    send(std::move(outgoing));
    // Pulls kept for nodes now known: the next for a node once the outbox
    // holds nothing more for it.
    while (held.handoff.welcome(held.replication.replica(), [&](const NodeId& n) { return held.outbox.idle(n); }))
        send(held.handoff.outgoing());

    for (auto& request : held.replication.storing()) held.host->store(held.node, std::move(request));

    auto reported = held.replication.events();
    for (auto& event : held.handoff.observed()) reported.push_back(std::move(event));
    for (auto& event : reported) held.host->observe(std::move(event));

    if (held.handed && !held.handoff.owing()) {
        auto waiter = std::move(*held.handed);
        held.handed.reset();
        waiter.send({});
    }

    for (auto& text : held.members->warnings()) held.host->warn(std::move(text));

    if (!held.removed_reported && held.members->removed()) {
        held.removed_reported = true;
        held.host->removed();
    }

    if (report && held.members->joined()) {
        report->send({});
        report.reset();
    }

    auto& reach = *held.node.reach();
    reach.pending.store(held.pending.size(), std::memory_order_relaxed);
    reach.waiting.store(held.waiting.count(), std::memory_order_relaxed);
    reach.kept.store(held.handoff.deferred_bytes() + held.outbox.bytes(), std::memory_order_relaxed);
}

}  // namespace tavox::node::node
