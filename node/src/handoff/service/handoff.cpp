// Holding steps while their ranges are pulled, the timer pass that asks the
// sources again and sends the due handovers, and what the node task asks of
// the holds.
#include "tavox/node/handoff/service/handoff.hpp"

#include <algorithm>
#include <limits>

#include "tavox/core/broken.hpp"
#include "tavox/core/replication/parts.hpp"

namespace tavox::node::handoff::service {

using core::placement::token;
using instant::later;
namespace parts = core::replication::parts;

namespace {

Duration first_delay(const core::backoff::Backoff& b) { return b.first.chrono(); }

Duration grown(const core::backoff::Backoff& b, Duration previous) {
    return b.next(core::backoff::Duration::of(previous)).chrono();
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
    Transfer t{step.actor, step.from, step.ranges, ++transfers_, k, need, std::move(sources), {}, {}};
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
    if (!whole) {
        t.settled = t.done;
        if (short_.size() >= short_limit) short_.erase(short_.begin());
        short_.push_back(Short{hold.step, hold.type, std::move(t), {}});
    }
    released_.push_back(std::move(hold.step));
    moved_ = true;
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
    std::erase_if(taking_, [&](const auto& e) { return !live_.contains(e.first.second) && !departed(e.first.second, now); });
    touched_ = true;

    // A pull that ended short is pulled anew once a source that did not
    // deliver is live again, and forgotten once all such sources have left.
    std::vector<Short> again;
    std::erase_if(short_, [&](Short& s) {
        bool back = false, member = false;
        for (const auto& n : s.transfer.ring.members) {
            if (n == node_ || s.transfer.done.contains(n)) continue;
            back = back || live_.contains(n);
            member = member || live_.contains(n) || dead.contains(n);
        }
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

}  // namespace tavox::node::handoff::service
