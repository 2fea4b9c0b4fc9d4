// The handoff messages a node receives, and the handovers the sweep gives.
#include <algorithm>
#include <limits>

#include "tavox/core/overload.hpp"
#include "tavox/core/replication/parts.hpp"
#include "tavox/node/handoff/service/handoff.hpp"

namespace tavox::node::handoff::service {

using core::overload::Overload;
using core::handoff::ranges::covers;
using core::handoff::ranges::merged;
using core::handoff::ranges::overlap;
using core::placement::Range;
using core::placement::pinned;
using core::placement::token;
using instant::later;
namespace parts = core::replication::parts;

namespace {


replication::wire::Message message(pull::Pull p) { return replication::wire::Message{std::move(p)}; }

}  // namespace

void Handoff::receive(pull::Pull message, Replica& replica, const std::optional<NodeId>& from) {
    touched_ = true;
    const NodeId sender = from.value_or(node_);
    std::visit(Overload{
                   // A puller this node does not know yet is answered once it
                   // does: its pull waits for it (`welcome`), so it need not
                   // ask again. Before then it would be served the state of keys
                   // that this node may still write, not knowing they move.
                   [&](pull::PullRange& m) {
                       if (known(sender)) {
                           serve(m, replica, sender);
                       } else if (from) {
                           defer(std::move(m), sender);
                       }
                   },
                   [&](pull::RangeKeys& m) {
                       if (m.replica == sender) ranges(std::move(m), replica);
                   },
                   [&](pull::HandKeys& m) {
                       if (m.node == sender && known(sender)) hand(std::move(m), replica);
                   },
                   [&](pull::TookKeys& m) {
                       if (m.replica == sender) took(m, replica);
                   },
               },
               message);
}

void Handoff::defer(pull::PullRange m, const NodeId& sender) {
    const Instant now = clock_();
    std::erase_if(deferred_, [&](const auto& e) { return later(e.second.asked, linger_) <= now; });
    auto at = std::pair{sender, m.transfer};
    if (!deferred_.contains(at) && deferred_.size() >= deferred_limit) {
        auto oldest = std::min_element(deferred_.begin(), deferred_.end(),
                                       [](const auto& a, const auto& b) { return a.second.asked < b.second.asked; });
        deferred_.erase(oldest);
    }
    deferred_.insert_or_assign(std::move(at), Deferred{std::move(m), now});
}

void Handoff::welcome(const Replica& replica) {
    if (deferred_.empty()) return;
    const Instant now = clock_();
    for (auto it = deferred_.begin(); it != deferred_.end();) {
        const NodeId& sender = it->first.first;
        if (later(it->second.asked, linger_) <= now) {
            it = deferred_.erase(it);
        } else if (known(sender)) {
            touched_ = true;
            serve(it->second.pull, replica, sender);
            it = deferred_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Handoff::overlapped(std::string_view actor, const std::vector<core::handoff::ranges::Arc>& asked) const {
    return std::any_of(holds_.begin(), holds_.end(),
                       [&](const Hold& h) { return h.transfer.actor == actor && overlap(merged(h.transfer.ranges), asked); }) ||
           std::any_of(short_.begin(), short_.end(), [&](const Short& s) {
               return s.transfer.actor == actor && overlap(merged(s.transfer.ranges), asked);
           });
}

void Handoff::serve(const pull::PullRange& m, const Replica& replica, const NodeId& to) {
    // The asked ranges, merged once: however many a peer sends, a key costs
    // a bisection and a hold one pass. A node still pulling the asked tokens,
    // or whose pull of them ended short, may lack what it is asked for: its
    // answer does not settle.
    const auto asked = merged(m.ranges);
    bool receiving = overlapped(m.actor, asked);
    std::vector<core::replication::messages::Copy> copies;
    for (const auto& key : replica.keys(m.actor)) {
        if (pinned(key)) continue;
        if (!covers(asked, token(m.actor, key))) continue;
        auto c = replica.copies(m.actor, key);
        std::move(c.begin(), c.end(), std::back_inserter(copies));
    }
    const std::uint64_t stream = ++streams_;
    auto groups = parts::packed(std::move(copies), budget_);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        auto part = std::uint32_t(std::min<std::size_t>(i, std::numeric_limits<std::uint32_t>::max()));
        outgoing_.push_back(Outgoing{to, message(pull::RangeKeys{m.actor, node_, m.transfer, stream, part,
                                                                 i + 1 == groups.size(), receiving,
                                                                 std::move(groups[i])})});
    }
}

void Handoff::ranges(pull::RangeKeys m, Replica& replica) {
    auto hold = std::find_if(holds_.begin(), holds_.end(), [&](const Hold& h) {
        return h.transfer.id == m.transfer && h.transfer.expected.contains(m.replica);
    });
    if (hold == holds_.end()) return;
    const std::size_t index = std::size_t(hold - holds_.begin());
    Series series{m.transfer, m.replica};
    auto node = pulled_.extract(series);
    Arriving record = node ? std::move(node.mapped()) : Arriving{};
    record.take(m.actor, m.stream, m.part, std::move(m.keys), replica);
    if (!m.final) {
        pulled_.insert_or_assign(series, std::move(record));
        return;
    }
    // Only a whole stream counts its source.
    if (record.partial || record.lost) return;
    Transfer& t = hold->transfer;
    t.done.insert(m.replica);
    if (!m.receiving) t.settled.insert(m.replica);
    if (t.pending().empty())
        fill(index);
    else if (!m.receiving)
        moved_ = true;
}

void Handoff::hand(pull::HandKeys m, Replica& replica) {
    // A sender's series follow one another, so it has at most one unfinished:
    // a series of another type ends the one before.
    std::erase_if(taking_, [&](const auto& e) { return e.first.second == m.node && e.first.first != m.actor; });
    auto at = std::pair{m.actor, m.node};
    auto node = taking_.extract(at);
    Arriving record = node ? std::move(node.mapped()) : Arriving{};
    auto installed = record.take(m.actor, m.stream, m.part, std::move(m.keys), replica);
    if (!m.final) taking_.insert_or_assign(std::move(at), std::move(record));
    if (installed.empty()) return;
    moved_ = true;
    outgoing_.push_back(Outgoing{m.node, message(pull::TookKeys{m.actor, node_, std::move(installed)})});
}

void Handoff::took(const pull::TookKeys& m, Replica& replica) {
    std::vector<Entity> finished, again;
    for (const auto& key : m.keys) {
        auto current = replica.accepted(m.actor, key);
        auto it = handing_.find(Entity{m.actor, key});
        if (it == handing_.end()) continue;
        Handing& h = it->second;
        h.taken.insert(m.replica);
        if (h.owing(live_)) continue;
        if (h.stamp == current) {
            finished.push_back(it->first);
        } else {
            // Written again since it was handed: the new state goes out again.
            h.stamp = current;
            h.taken.clear();
            again.push_back(it->first);
        }
    }
    for (const auto& key : finished) {
        if (handing_.erase(key)) replica.drop(key.actor, key.key);
    }
    if (again.empty()) return;
    const Instant now = clock_();
    for (const auto& key : again) {
        auto it = handing_.find(key);
        if (it == handing_.end()) continue;
        for (const auto& n : it->second.nodes)
            giving_.insert_or_assign({key.actor, n}, Giving{now, backoff_.first.chrono()});
    }
}

void Handoff::give(std::vector<Handover> handovers, const Replica& replica, Instant now) {
    touched_ = true;
    std::map<Entity, std::set<NodeId>> wanted;
    for (auto& h : handovers) {
        // A key still arriving here is placed by the ring it leaves, whose
        // replicas lack this node: handing it back and dropping it once taken
        // would leave this node, a replica when the pull ends, without it.
        if (!pinned(h.key) && arriving(h.actor, token(h.actor, h.key))) continue;
        wanted.insert_or_assign(Entity{std::move(h.actor), std::move(h.key)},
                                std::set<NodeId>(h.nodes.begin(), h.nodes.end()));
    }
    std::erase_if(handing_, [&](const auto& e) { return !wanted.contains(e.first); });
    for (auto& [key, nodes] : wanted) {
        auto it = handing_.find(key);
        const bool same = it != handing_.end() && it->second.nodes == nodes;
        // Every node still owed the key has a schedule: one dropped while the
        // node was not live is made again now that it may be.
        for (const auto& n : nodes)
            if (!same || !it->second.taken.contains(n))
                giving_.try_emplace({key.actor, n}, Giving{now, backoff_.first.chrono()});
        if (!same) handing_.insert_or_assign(key, Handing{replica.accepted(key.actor, key.key), std::move(nodes), {}});
    }
}

}  // namespace tavox::node::handoff::service
