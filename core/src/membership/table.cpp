#include "tavox/core/membership/table.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "tavox/core/broken.hpp"

namespace tavox::core::membership::table {

namespace {


bool waning(Status s) { return s == Status::suspect || s == Status::dead || s == Status::left; }

}  // namespace

std::string_view name(Status status) {
    switch (status) {
        case Status::alive: return "alive";
        case Status::leaving: return "leaving";
        case Status::suspect: return "suspect";
        case Status::dead: return "dead";
        case Status::left: return "left";
    }
    return "alive";
}

std::optional<Status> status_named(std::string_view text) {
    if (text == "alive") return Status::alive;
    if (text == "leaving") return Status::leaving;
    if (text == "suspect") return Status::suspect;
    if (text == "dead") return Status::dead;
    if (text == "left") return Status::left;
    return std::nullopt;
}

bool newer(const Record& r, const Record& h) {
    bool r_left = r.status == Status::left, h_left = h.status == Status::left;
    if (r_left != h_left) return r_left;
    if (r.incarnation != h.incarnation) return r.incarnation > h.incarnation;
    return r.status > h.status;
}

MemberTable::MemberTable(NodeId node, Types types, double dead_after, std::optional<double> remove_after)
    : node_(std::move(node)), dead_after_(dead_after), remove_after_(remove_after) {
    Record own{node_, 0, std::move(types), Status::alive};
    records_.emplace(node_, std::move(own));
    changed_.emplace(node_, 0.0);
    seen_.insert(node_);
    count(node_, Status::alive, +1);
}

void MemberTable::count(const NodeId& node, Status status, int delta) {
    if (status == Status::alive) alive_ += delta;
    if (status == Status::left) left_ += delta;
    if ((status == Status::suspect || status == Status::dead) && !seen_.contains(node)) unseen_ += delta;
}

void MemberTable::vouch(const NodeId& node) {
    auto it = records_.find(node);
    if (it == records_.end() || seen_.contains(node)) return;
    count(node, it->second.status, -1);
    seen_.insert(node);
    count(node, it->second.status, +1);
}

void MemberTable::hold(const NodeId& node, double now) {
    auto it = records_.find(node);
    if (it != records_.end() && it->second.status == Status::dead && !seen_.contains(node)) changed_[node] = now;
}

void MemberTable::forget(const NodeId& node) {
    auto it = records_.find(node);
    if (it == records_.end()) return;
    count(node, it->second.status, -1);
    records_.erase(it);
    changed_.erase(node);
    waning_.erase(node);
    seen_.erase(node);
}

const Record& MemberTable::own() const {
    auto it = records_.find(node_);
    if (it == records_.end()) broken::invariant("the member table always holds the own record");
    return it->second;
}

const Record* MemberTable::find(const NodeId& node) const {
    auto it = records_.find(node);
    return it == records_.end() ? nullptr : &it->second;
}

double MemberTable::changed_at(const NodeId& node) const {
    auto it = changed_.find(node);
    if (it == changed_.end()) broken::invariant("every record of the member table has a last-change time");
    return it->second;
}

void MemberTable::set(Record record, double now) {
    const NodeId key = record.node;
    auto it = records_.find(key);
    const bool lively = record.status == Status::alive || record.status == Status::leaving;
    if (it != records_.end()) {
        Status old = it->second.status;
        if (old != record.status) {
            transitions_.push_back({key, old, record.status});
            count(key, old, -1);
            if (lively) seen_.insert(key);
            count(key, record.status, +1);
        }
        it->second = std::move(record);
    } else {
        if (record.status != Status::left) transitions_.push_back({key, std::nullopt, record.status});
        if (lively) seen_.insert(key);
        count(key, record.status, +1);
        it = records_.emplace(key, std::move(record)).first;
    }
    changed_[key] = now;
    if (waning(it->second.status)) {
        waning_.insert(key);
    } else {
        waning_.erase(key);
    }
}

std::optional<Record> MemberTable::merge(const Record& received, double now) {
    const Record* held = find(received.node);
    if (held && !newer(received, *held)) return std::nullopt;
    if (received.node == node_) {
        switch (received.status) {
            case Status::alive:
            case Status::leaving:
                // Only this node decides when it is alive or leaving.
                return std::nullopt;
            case Status::suspect:
            case Status::dead: {
                // No record of ours can be newer than a suspicion at the
                // largest incarnation: refuting it would wrap to 0 and lose
                // everywhere from then on, so it is ignored. Peers that hold it
                // expel this node in time, and it comes back under a new id.
                if (received.incarnation == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
                if (received.status == Status::dead) held_dead_ = true;
                Record refutation = own();
                refutation.incarnation = received.incarnation + 1;
                set(refutation, now);
                return refutation;
            }
            case Status::left: break;  // expelled: accepted like any other record
        }
    }
    set(received, now);
    return received;
}

std::vector<Record> MemberTable::admit(const Record& joiner, double now) {
    std::vector<Record> retired;
    for (const auto& [id, record] : records_) {
        // This node is running, so it is no earlier run at its own address: a
        // joiner that claims the address must not expel it.
        if (id == node_) continue;
        // Only a run this table already holds gone (suspect or dead) is
        // retired on the joiner's word: anyone may claim an address, and a
        // live run must first be shown gone.
        if (id.address == joiner.node.address && id.incarnation != joiner.node.incarnation &&
            (record.status == Status::suspect || record.status == Status::dead)) {
            Record copy = record;
            copy.status = Status::left;
            retired.push_back(std::move(copy));
        }
    }
    std::vector<Record> out;
    if (auto r = merge(joiner, now)) out.push_back(std::move(*r));
    for (const auto& copy : retired) {
        if (auto r = merge(copy, now)) out.push_back(std::move(*r));
    }
    return out;
}

std::optional<Record> MemberTable::retire(const NodeId& node, double now) {
    const Record* held = find(node);
    if (!held || node == node_) return std::nullopt;
    Record copy = *held;
    copy.status = Status::left;
    return merge(copy, now);
}

std::optional<Record> MemberTable::know(const Types& types, double now) {
    const Record& current = own();
    bool fresh = false;
    for (const auto& t : types) {
        if (!current.types.contains(t)) {
            fresh = true;
            break;
        }
    }
    if (!fresh) return std::nullopt;
    Record next = current;
    next.types.insert(types.begin(), types.end());
    // Saturates rather than wraps: a wrapped incarnation would lose to every record held.
    if (next.incarnation != std::numeric_limits<std::uint64_t>::max()) ++next.incarnation;
    set(next, now);
    return next;
}

Record MemberTable::mark(Status status, double now) {
    Record next = own();
    next.status = status;
    set(next, now);
    return next;
}

std::vector<Record> MemberTable::expire(double now) {
    const bool majority_held = majority();
    std::vector<Record> collected;
    std::vector<NodeId> forgotten;
    for (const NodeId& id : waning_) {
        auto it = records_.find(id);
        if (it == records_.end()) broken::invariant("every waning member has a record");
        const Record& record = it->second;
        double elapsed = now - changed_at(id);
        switch (record.status) {
            case Status::suspect:
                if (elapsed >= dead_after_) {
                    Record copy = record;
                    copy.status = Status::dead;
                    collected.push_back(std::move(copy));
                }
                break;
            case Status::dead:
                if (!seen_.contains(id)) {
                    // Never held alive here: no majority counts it, and it
                    // goes as a left record does, without a word.
                    if (elapsed >= forget_left_after) forgotten.push_back(id);
                } else if (!majority_held) {
                    // The removal clock runs only while this node holds a
                    // majority. One that regains it may do so on stale
                    // records: it waits a full remove_after, time enough for
                    // the members it holds dead to refute it, before it
                    // declares any of them left.
                    changed_[id] = now;
                } else if (remove_after_ && elapsed >= *remove_after_) {
                    Record copy = record;
                    copy.status = Status::left;
                    collected.push_back(std::move(copy));
                }
                break;
            case Status::left:
                if (id != node_ && elapsed >= forget_left_after) forgotten.push_back(id);
                break;
            case Status::alive:
            case Status::leaving: break;
        }
    }
    for (const NodeId& id : forgotten) forget(id);
    for (const Record& copy : collected) set(copy, now);
    return collected;
}

std::vector<Transition> MemberTable::take_transitions() { return std::exchange(transitions_, {}); }

}  // namespace tavox::core::membership::table
