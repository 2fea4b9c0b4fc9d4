// One node's view of the cluster membership: a record per known node, when
// each last changed, and the status changes not yet reported.
//
// A pure state machine: every operation is given the time (seconds since the
// node task started) and returns the records that changed, for the caller to
// spread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavox/core/node.hpp"

namespace tavox::core::membership::table {

using node::NodeId;

// The order breaks ties between records of equal incarnation.
enum class Status : std::uint8_t { alive, leaving, suspect, dead, left };

// "alive", "leaving", "suspect", "dead" or "left".
std::string_view name(Status status);
// The status of one of the five names (exact, case-sensitive).
std::optional<Status> status_named(std::string_view name);

// Actor type names, sorted bytewise ascending, without duplicates.
using Types = std::set<std::string>;

struct Record {
    NodeId node;
    std::uint64_t incarnation = 0;
    Types types;
    Status status = Status::alive;

    bool operator==(const Record&) const = default;
};

// Whether `received` wins over `held` (both about the same node): "left" on
// exactly one side beats every incarnation; otherwise the higher incarnation,
// then the higher status.
bool newer(const Record& received, const Record& held);

struct Transition {
    NodeId node;
    std::optional<Status> from;  // absent when the table had no record of the node
    Status to = Status::alive;

    bool operator==(const Transition&) const = default;
};

// Left records are forgotten this long after they became left.
inline constexpr double forget_left_after = 60.0;

class MemberTable {
public:
    MemberTable(NodeId node, Types types, double dead_after, std::optional<double> remove_after);

    // Stores the record, notes `now` as its last change and queues a
    // transition when its status changed.
    void set(Record record, double now);
    // The record to spread when the received one won, or the refutation of a
    // suspicion of this node.
    std::optional<Record> merge(const Record& received, double now);
    // A joiner's record, then a left copy of every other incarnation held at
    // its address that is suspect or dead here: every merge result that
    // changed the table. A run held alive or leaving stays: the joiner's
    // claim on the address is no proof that it is gone.
    std::vector<Record> admit(const Record& joiner, double now);
    // A left copy of another node's record, merged: the record when that
    // changed the table (the node was shown gone).
    std::optional<Record> retire(const NodeId& node, double now);
    // Folds actor types into the own record; the new own record when a type was new.
    std::optional<Record> know(const Types& types, double now);
    // Sets the own status; the new own record.
    Record mark(Status status, double now);
    // Suspect members dead after dead_after, dead members left after
    // remove_after of holding a majority, left members and dead ones never
    // held alive forgotten after 60 s.
    std::vector<Record> expire(double now);

    const NodeId& node() const { return node_; }
    const Record& own() const;
    const Record* find(const NodeId& node) const;
    // Every known node's record, the own one included; iteration order unspecified.
    const std::unordered_map<NodeId, Record>& records() const { return records_; }
    // When each record was last set; for a dead record, when this node last
    // lacked a majority, if that was later.
    double changed_at(const NodeId& node) const;
    // Alive members are more than half of the members that have not left:
    // 2 × alive > all − left − unseen. Kept by counters, no walk.
    bool majority() const { return 2 * alive_ > records_.size() - left_ - unseen_; }
    std::size_t alive() const { return alive_; }
    std::size_t left() const { return left_; }
    // Suspect or dead members this table never held alive or leaving. A
    // record of such a node says only that some member claims it exists: it
    // counts for no majority, and a dead one is forgotten in time.
    std::size_t unseen() const { return unseen_; }
    // Whether this table ever held the node alive or leaving, or was vouched
    // for it.
    bool seen(const NodeId& node) const { return seen_.contains(node); }
    // Counts a node this table never held alive as seen: most of the other
    // members hold it, so they place keys on it, and so must this node.
    void vouch(const NodeId& node);
    // A dead record of a node this table never held alive is forgotten
    // `forget_left_after` from now at the earliest: a member still tells of
    // it.
    void hold(const NodeId& node, double now);

    // The queued status changes, oldest first; the queue is left empty.
    std::vector<Transition> take_transitions();
    // Whether a member held this node dead (this table refuted it) since the
    // last call; clears it.
    bool take_held_dead() { return std::exchange(held_dead_, false); }
    const std::vector<Transition>& transitions() const { return transitions_; }

    double dead_after() const { return dead_after_; }
    std::optional<double> remove_after() const { return remove_after_; }

private:
    void count(const NodeId& node, Status status, int delta);
    void forget(const NodeId& node);

    NodeId node_;
    std::unordered_map<NodeId, Record> records_;
    std::unordered_map<NodeId, double> changed_;
    std::vector<Transition> transitions_;
    bool held_dead_ = false;
    double dead_after_;
    std::optional<double> remove_after_;
    std::size_t alive_ = 0;
    std::size_t left_ = 0;
    std::size_t unseen_ = 0;
    // The nodes held alive or leaving at some time, the own one included.
    std::unordered_set<NodeId> seen_;
    // The nodes whose status is suspect, dead or left: the only ones expire
    // has to look at, so a quiet cluster costs nothing per round.
    std::unordered_set<NodeId> waning_;
};

}  // namespace tavox::core::membership::table
