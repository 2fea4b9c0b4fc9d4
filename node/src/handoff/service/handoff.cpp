// Holding steps while their ranges are pulled, the timer pass that asks the
// sources again and sends the due handovers, and what the node task asks of
// the holds; the handoff messages a node receives, and the handovers the
// sweep gives; and what the handoff reports: the actor types entering and
// leaving a handoff in each direction, and the keys still owed when a leave
// stops waiting.
#include "tavox/node/handoff/service/handoff.hpp"

#include <algorithm>
#include <limits>

#include "tavox/core/broken.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/core/replication/parts.hpp"

namespace tavox::node::handoff::service {

using core::handoff::ranges::covers;
using core::handoff::ranges::merged;
using core::handoff::ranges::overlap;
using core::handoff::ranges::within;
using core::overload::Overload;
using core::placement::pinned;
using core::placement::Range;
using core::placement::token;
using instant::later;
namespace parts = core::replication::parts;

namespace {

Duration first_delay(const core::backoff::Backoff& b) { return b.first.chrono(); }

Duration grown(const core::backoff::Backoff& b, Duration previous) {
    return b.next(core::backoff::Duration::of(previous)).chrono();
}

replication::wire::Message message(pull::Pull p) { return replication::wire::Message{std::move(p)}; }

// What a kept pull weighs: every byte of it the node holds, its sender's
// identity and the puller's it names included.
std::uint64_t weight(const NodeId& sender, const pull::PullRange& p) {
    auto id = [](const NodeId& n) { return n.incarnation.size() + (n.address ? n.address->size() : 0); };
    return id(sender) + id(p.node) + p.actor.size() + p.ranges.size() * sizeof(p.ranges[0]);
}

}  // namespace

bool Handing::owing(const std::set<NodeId>& live) const {
    return std::any_of(nodes.begin(), nodes.end(), [&](const NodeId& n) { return live.contains(n) && !taken.contains(n); });
}

Handoff::Handoff(NodeId node, std::uint64_t budget, core::backoff::Backoff backoff, Duration linger, Clock clock)
    : node_(std::move(node)), backoff_(backoff), linger_(linger), clock_(std::move(clock)), budget_(budget) {}

bool Handoff::departed(const NodeId& node, Instant now) const {
    auto it = departed_.find(node);
    return it != departed_.end() && now < it->second;
}

bool Handoff::known(const NodeId& node) const {
    return node == node_ || live_.contains(node) || departed(node, clock_());
}

void Handoff::begin(const Step& step, const std::optional<Type>& type) {
    if (type && type->pinned) {
        released_.push_back(step);
        return;
    }
    touched_ = true;
    const std::size_t members = step.from.members.size();
    std::size_t k = members, q = members / 2 + 1;
    if (type) {
        k = std::size_t(std::min<std::uint64_t>(members, type->replicas));
        q = type->write == core::replication::owner::Level::majority ? k / 2 + 1 : 1;
    }
    const std::size_t need = std::max(q, k + 1 > q ? k + 1 - q : 0);
    const Instant now = clock_();
    std::set<NodeId> sources;
    for (const auto& n : step.from.members) {
        if (n == node_) continue;
        // A member that left gracefully is no longer live, yet it is still
        // there to answer for the keys it kept: this transition removes it.
        if (live_.contains(n) || (!step.to.has(n) && departed(n, now))) sources.insert(n);
    }
    Transfer t{step.actor, step.from, step.ranges, ++transfers_, k, need, std::move(sources), {}, {}, {}};
    if (t.pending().empty()) {
        released_.push_back(step);
        moved_ = true;
        return;
    }
    holds_.push_back(Hold{step, std::move(t), now, first_delay(backoff_), type});
}

void Handoff::fill(std::size_t index) {
    if (index >= holds_.size()) core::broken::invariant("a hold filled is one of the holds");
    Hold hold = std::move(holds_[index]);
    holds_.erase(holds_.begin() + std::ptrdiff_t(index));
    std::erase_if(pulled_, [&](const auto& e) { return e.first.transfer == hold.transfer.id; });
    // Sources that died or could not be reached left the transfer before
    // they delivered: the keys that too few of their sources delivered may be
    // missing here, or older than what those sources held. (A source that
    // delivered while it was pulling the same tokens itself did deliver.)
    Transfer& t = hold.transfer;
    bool whole = std::all_of(t.ring.members.begin(), t.ring.members.end(),
                             [&](const NodeId& n) { return n == node_ || t.done.contains(n); });
    // A source that was not live when it was due to be asked may be live
    // again by now; no change of the member list is left to pull anew then
    // (`knows`), so the pull starts again here, or its keys would stay
    // unsettled until a write reaches them, which needs their answers.
    const bool again = !whole && returned(t);
    // Sources that did not deliver and are no longer members at all (they
    // left, or a restart took their address) hold nothing more: a pull whose
    // missing sources are all such is as whole as it can be.
    if (!whole && !again && missing(t, dead_)) {
        t.settled.clear();
        std::set_difference(t.done.begin(), t.done.end(), t.strangers.begin(), t.strangers.end(),
                            std::inserter(t.settled, t.settled.end()));
        if (short_.size() >= short_limit) short_.erase(short_.begin());
        short_.push_back(Short{hold.step, hold.type, std::move(t), {}});
    }
    released_.push_back(hold.step);
    moved_ = true;
    if (again) begin(hold.step, hold.type);
}

bool Handoff::missing(const Transfer& t, const std::set<NodeId>& nodes) const {
    return std::any_of(t.ring.members.begin(), t.ring.members.end(),
                       [&](const NodeId& n) { return n != node_ && !t.done.contains(n) && nodes.contains(n); });
}

void Handoff::fired(Instant now, Replica& replica) {
    touched_ = true;
    std::vector<Outgoing> asked;
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i < holds_.size(); ++i) {
        Hold& h = holds_[i];
        if (h.next > now) continue;
        Transfer& t = h.transfer;
        // A source that is not live leaves, unless it left gracefully and this
        // transition is its removal: it keeps being asked while it lingers.
        std::erase_if(t.expected, [&](const NodeId& n) {
            return !live_.contains(n) && !(departed(n, now) && !h.step.to.has(n));
        });
        std::erase_if(t.done, [&](const NodeId& n) { return !t.expected.contains(n); });
        std::erase_if(t.settled, [&](const NodeId& n) { return !t.expected.contains(n); });
        std::erase_if(t.strangers, [&](const NodeId& n) { return !t.expected.contains(n); });
        if (t.pending().empty()) {
            finished.push_back(i);
            continue;
        }
        h.next = later(now, h.delay);
        h.delay = grown(backoff_, h.delay);
        for (const auto& n : t.expected) {
            if (t.settled.contains(n)) continue;
            asked.push_back(Outgoing{n, replication::wire::Message{pull::Pull{pull::PullRange{t.actor, node_, t.id, t.ranges}}}});
        }
    }
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) fill(*it);
    for (auto& o : asked) outgoing_.push_back(std::move(o));
    if (giving_.empty()) return;

    // The keys owed to each (type, node), in the order of the handings.
    std::map<std::pair<std::string, NodeId>, std::vector<std::string>> owed;
    for (const auto& [key, h] : handing_) {
        for (const auto& n : h.nodes)
            if (!h.taken.contains(n)) owed[{key.actor, n}].push_back(key.key);
    }
    std::vector<std::pair<std::pair<std::string, NodeId>, std::vector<std::string>>> due;
    for (auto it = giving_.begin(); it != giving_.end();) {
        auto keys = owed.find(it->first);
        if (keys == owed.end() || !live_.contains(it->first.second)) {
            it = giving_.erase(it);
            continue;
        }
        if (it->second.next <= now) {
            it->second.next = later(now, it->second.delay);
            it->second.delay = grown(backoff_, it->second.delay);
            due.emplace_back(it->first, std::move(keys->second));
        }
        ++it;
    }
    for (auto& [to, keys] : due) {
        const auto& [actor, n] = to;
        std::vector<core::replication::messages::Copy> copies;
        for (const auto& key : keys) {
            auto c = replica.copies(actor, key);
            std::move(c.begin(), c.end(), std::back_inserter(copies));
        }
        const std::uint64_t stream = ++streams_;
        auto groups = parts::packed(std::move(copies), budget_);
        for (std::size_t i = 0; i < groups.size(); ++i) {
            auto part = std::uint32_t(std::min<std::size_t>(i, std::numeric_limits<std::uint32_t>::max()));
            outgoing_.push_back(Outgoing{n, replication::wire::Message{pull::Pull{pull::HandKeys{
                                                actor, node_, stream, part, i + 1 == groups.size(), std::move(groups[i])}}}});
        }
    }
}

std::optional<Instant> Handoff::due() const {
    std::optional<Instant> out;
    for (const auto& h : holds_)
        if (!out || h.next < *out) out = h.next;
    for (const auto& [_, g] : giving_)
        if (!out || g.next < *out) out = g.next;
    return out;
}

void Handoff::knows(std::set<NodeId> live, const std::set<NodeId>& dead) {
    const Instant now = clock_();
    auto restarted = [&](const NodeId& n) {
        return n.address && std::any_of(live.begin(), live.end(), [&](const NodeId& m) { return m.address == n.address; });
    };
    for (const auto& n : live_)
        if (!live.contains(n) && !dead.contains(n) && !restarted(n)) departed_.insert_or_assign(n, later(now, linger_));
    std::erase_if(departed_, [&](const auto& e) { return live.contains(e.first) || e.second <= now; });
    live_ = std::move(live);
    dead_ = dead;
    std::erase_if(taking_, [&](const auto& e) { return !live_.contains(e.first.second) && !departed(e.first.second, now); });
    touched_ = true;

    // A pull that ended short is pulled anew once a source that did not
    // deliver is live again, and forgotten once all such sources have left.
    std::vector<Short> again;
    std::erase_if(short_, [&](Short& s) {
        const bool back = returned(s.transfer);
        const bool member = back || missing(s.transfer, dead_);
        if (back) again.push_back(std::move(s));
        return back || !member;
    });
    for (auto& s : again) begin(s.step, s.type);
}

bool Handoff::receiving(const Step& step, std::string_view key) const {
    for (const auto& h : holds_)
        if (h.step == step) return h.transfer.receiving(token(step.actor, key));
    return false;
}

void Handoff::keeps(std::string_view actor, const std::vector<core::placement::Range>& ranges) {
    kept_.insert_or_assign(std::string(actor), merged(ranges));
}

bool Handoff::arriving(std::string_view actor, core::placement::Token token) const {
    return std::any_of(holds_.begin(), holds_.end(),
                       [&](const Hold& h) { return h.transfer.actor == actor && h.transfer.receiving(token); });
}

bool Handoff::unsettled(std::string_view actor, std::string_view key, core::placement::Token token) const {
    if (arriving(actor, token)) return true;
    return std::any_of(short_.begin(), short_.end(), [&](const Short& s) {
        return s.transfer.actor == actor && s.transfer.receiving(token) && !s.written.contains(key);
    });
}

void Handoff::written(std::string_view actor, std::string_view key) {
    for (auto& s : short_)
        if (s.transfer.actor == actor && s.transfer.receiving(token(actor, key))) s.written.emplace(key);
}

// The handoff messages a node receives, and the handovers the sweep gives.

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

void Handoff::forget(decltype(deferred_)::iterator it) {
    deferred_bytes_ -= weight(it->first.first, it->second.pull);
    deferred_.erase(it);
}

void Handoff::defer(pull::PullRange m, const NodeId& sender) {
    const Instant now = clock_();
    for (auto it = deferred_.begin(); it != deferred_.end();) {
        auto next = std::next(it);
        if (later(it->second.asked, linger_) <= now) forget(it);
        it = next;
    }
    // Anyone connected can send these before it is known: what they keep
    // here is bounded in number and in bytes, the oldest giving way.
    const std::uint64_t needs = weight(sender, m);
    if (needs > budget_) return;
    auto at = std::pair{sender, m.transfer};
    if (auto same = deferred_.find(at); same != deferred_.end()) forget(same);
    while (!deferred_.empty() && (deferred_.size() >= deferred_limit || deferred_bytes_ + needs > budget_)) {
        forget(std::min_element(deferred_.begin(), deferred_.end(),
                                [](const auto& a, const auto& b) { return a.second.asked < b.second.asked; }));
    }
    deferred_bytes_ += needs;
    deferred_.emplace(std::move(at), Deferred{std::move(m), now});
}

bool Handoff::welcome(const Replica& replica, const std::function<bool(const NodeId&)>& ready) {
    if (deferred_.empty()) return false;
    const Instant now = clock_();
    auto expired = [&](const Deferred& d) { return later(d.asked, linger_) <= now; };
    // Each node's pulls are answered one after the other, the next once the
    // answer before it has left: a peer that kept many makes this node hold
    // one answer for it at a time, not all of them at once.
    bool served = false;
    for (auto it = deferred_.begin(); it != deferred_.end();) {
        auto next = std::next(it);
        if (expired(it->second)) {
            forget(it);
            it = next;
            continue;
        }
        const NodeId sender = it->first.first;
        if (known(sender) && ready(sender)) {
            touched_ = true;
            served = true;
            serve(it->second.pull, replica, sender);
            forget(it);
        }
        // The node's other pulls wait for a later call.
        for (it = next; it != deferred_.end() && it->first.first == sender;) {
            next = std::next(it);
            if (expired(it->second)) forget(it);
            it = next;
        }
    }
    return served;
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
    // or whose pull of them ended short, or that does not keep them all, may
    // lack what it is asked for: its answer does not settle.
    const auto asked = merged(m.ranges);
    const bool receiving = overlapped(m.actor, asked);
    auto kept = kept_.find(m.actor);
    const bool keeps = kept != kept_.end() && within(asked, kept->second);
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
                                                                 std::move(groups[i]), keeps})});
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
    if (!m.keeps) t.strangers.insert(m.replica);
    const bool settles = !m.receiving && m.keeps;
    if (settles) t.settled.insert(m.replica);
    if (t.pending().empty())
        fill(index);
    else if (settles)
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

// What the handoff reports.

void Handoff::reconcile(std::set<std::string>& reported, const std::set<std::string>& current,
                        events::Direction direction, std::vector<events::Event>& out) {
    for (const auto& actor : current)
        if (!reported.contains(actor)) out.push_back(events::HandoffStarted{actor, direction});
    for (const auto& actor : reported)
        if (!current.contains(actor)) out.push_back(events::HandoffEnded{actor, direction});
    reported = current;
}

std::vector<events::Event> Handoff::observed() {
    if (!std::exchange(touched_, false)) return {};
    std::set<std::string> in, out;
    for (const auto& h : holds_) in.insert(h.step.actor);
    for (const auto& [key, h] : handing_)
        if (h.owing(live_)) out.insert(key.actor);
    std::vector<events::Event> events;
    reconcile(reported_in_, in, events::Direction::in, events);
    reconcile(reported_out_, out, events::Direction::out, events);
    return events;
}

std::vector<Entity> Handoff::owed() const {
    std::vector<Entity> out;
    for (const auto& [key, h] : handing_)
        if (h.owing(live_)) out.push_back(key);
    return out;
}

bool Handoff::owing() const {
    for (const auto& [_, h] : handing_)
        if (h.owing(live_)) return true;
    return false;
}

}  // namespace tavox::node::handoff::service
