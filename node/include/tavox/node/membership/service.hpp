// The membership component of a full member: its member table, overlay views
// and broadcast tree, plus joining through seeds, direct probing (Ping, Ack),
// suspicion of silent members, anti-entropy (Sync, SyncReply) and the flags
// the node task reads. It performs no I/O: what it wants to send is queued as
// `Outgoing` messages that the node task takes after every event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tavox/core/membership/broadcast.hpp"
#include "tavox/core/membership/table.hpp"
#include "tavox/core/membership/views.hpp"
#include "tavox/net/pool/target.hpp"
#include "tavox/node/membership.hpp"
#include "tavox/node/membership/wire.hpp"

namespace tavox::node::membership::service {

using core::membership::table::MemberTable;
using core::membership::table::Record;
using core::membership::table::Status;
using Duration = std::chrono::nanoseconds;

// Where a queued message goes: a member by its NodeId, or a seed by its
// "host:port" address.
using Target = net::pool::Target;

struct Outgoing {
    Target target;
    wire::Message message;
};

// One entry of the member list the node task publishes.
struct Member {
    NodeId node;
    Status status = Status::alive;
    Types types;
    bool operator==(const Member&) const = default;
};

// The most records one Sync or SyncReply carries under a message limit: one
// a KiB of `limits.message` (4,096 with the default limit).
std::size_t records_within(std::uint64_t message);

class Membership final : public Members {
public:
    // `entropy` seeds the random choices (a simulation passes its own);
    // without it they are seeded from the system's random source. A Sync or
    // SyncReply carries, and is taken with, at most `records` records.
    static Membership new_(NodeId own, Types types, std::vector<std::string> seeds,
                           std::optional<Duration> remove_after, Duration heartbeat,
                           Duration suspect_after, Duration dead_after, Duration anti_entropy,
                           Duration graft_after, Duration shuffle_every, std::uint64_t active,
                           std::uint64_t passive, std::uint32_t join_walk, std::uint32_t passive_walk,
                           std::optional<std::uint64_t> entropy = std::nullopt,
                           std::size_t records = records_within(4 * 1024 * 1024));

    std::vector<Member> members() const override;
    std::vector<Outgoing> take() override;
    void receive(core::bytes::ByteView payload, const std::optional<NodeId>& from, double now) override;
    bool changed() override;
    void mark() override { changed_ = true; }
    bool joined() const override { return joined_; }
    std::vector<Transition> transitions() override { return table_.take_transitions(); }
    void join() override;
    void anti_entropy() override;
    bool unreached(const NodeId& node, double now) override;
    bool removed() const override { return removed_; }
    bool majority() const override { return table_.majority(); }
    bool unvouched() const override;
    void probe(double now) override;
    void expire(double now) override;
    void graft(double now) override;
    void shuffle(double now) override;
    void know(Types types, double now) override;
    void leave(double now) override;
    void depart(double now) override;
    void heard(const NodeId& node, double now) override;
    void lost(const NodeId&) override {}
    void refresh() override {}
    std::vector<std::string> warnings() override { return std::exchange(warnings_, {}); }
    bool held_dead() override { return table_.take_held_dead(); }

    const NodeId& own() const { return own_; }
    const MemberTable& table() const { return table_; }
    const core::membership::views::Views& views() const { return views_; }
    const core::membership::broadcast::Broadcaster& broadcaster() const { return broadcaster_; }
    const std::vector<std::string>& seeds() const { return seeds_; }
    bool leaving() const { return leaving_; }
    // When a watched node was last heard from.
    std::optional<double> heard_at(const NodeId& node) const;
    // The members that told this node it left, while it was not leaving.
    const std::set<NodeId>& told_left() const { return told_left_; }
    std::size_t most_records() const { return most_records_; }

private:
    Membership(NodeId own, Types types, std::vector<std::string> seeds, double dead_after,
               std::optional<double> remove_after, double graft_after, double suspect_after,
               std::uint64_t active, std::uint64_t passive, std::uint32_t join_walk,
               std::uint32_t passive_walk, std::uint64_t view_rolls, std::uint64_t rolls, std::size_t records);

    void send(Target target, wire::Body body);
    void send(const NodeId& to, wire::Body body) { send(Target{net::pool::Node{to}}, std::move(body)); }
    void send_any(const std::vector<NodeId>& nodes, const wire::Body& body);
    void send_all(std::vector<core::membership::broadcast::Send> sends);
    // The records a Sync or SyncReply carries: at most `most_records_`, the
    // own record first, only records it vouches for.
    std::vector<Record> known() const;
    // `teller`: the member whose message carried the records, if any.
    void learn(const std::vector<Record>& records, const std::optional<Record>& delivered, double now,
               const std::optional<NodeId>& teller = std::nullopt);
    // A record that says this node left, from `teller`, while it is not
    // leaving: true once most of the other members said so.
    bool expelled(const std::optional<NodeId>& teller);
    // Whether this node vouches for the record: not one of a node it never
    // held alive that says it is suspect or dead, which any member may make
    // up, unless most of the other members told it of that node. Such a
    // record is in no member list, majority, Sync or gossip.
    bool vouched(const Record& record) const;
    // `teller` carried these records: each one this node does not vouch for
    // gains its voice, and is vouched for once most of the others spoke.
    void heard(const std::vector<Record>& records, const NodeId& teller);
    // `teller`'s whole list: it no longer tells of a record the list lacks.
    void unsaid(const std::vector<Record>& records, const NodeId& teller);
    void publish(const std::vector<Record>& records, const std::optional<Record>& delivered, double now);
    void apply(std::vector<core::membership::views::Effect> effects, double now);
    void suspect(const NodeId& node, double now);
    // Whether the table lists the node: not left, and vouched for.
    bool member(const NodeId& node) const;
    // A joiner at the address of runs this node holds alive or leaving:
    // each of them is retired once shown gone here, not on the joiner's word.
    void claim(const NodeId& joiner);
    // The node is now suspect or dead in this node's table: retired when a
    // newer run claimed its address.
    void shown_gone(const NodeId& node, double now);
    void probe_others(double now);
    // Until this node has held a whole list with a majority, asks every
    // member it holds alive whose list it has not taken for that list.
    void ask_lists();
    // A member held alive whose list this node has not taken.
    bool unlisted(const NodeId& node, const Record& record) const;
    // Tells one suspect or dead member a round what this node holds of it.
    void recall(double now);
    void settle();

    MemberTable table_;
    core::membership::views::Views views_;
    core::membership::broadcast::Broadcaster broadcaster_;
    std::vector<std::string> seeds_;
    std::vector<Outgoing> outgoing_;
    NodeId own_;
    double suspect_after_;
    std::unordered_map<NodeId, double> heard_;
    // Members outside the active view pinged by a probe and not heard from
    // since: when the first of those pings went out. At most every member.
    std::unordered_map<NodeId, double> unanswered_;
    // Suspect or dead members this node sent a Sync since it held them so:
    // when it last did. At most every member.
    std::unordered_map<NodeId, double> recalled_;
    std::uint64_t rolls_;
    // Members (not left, this node included) that make a node with seeds joined.
    std::size_t quorum_ = 2;
    std::size_t most_records_;
    // Members that said this node left while it was not leaving: it takes
    // that only from most of the members it knows, the cluster that removed
    // it, never from one member alone.
    std::set<NodeId> told_left_;
    // The members asked what they hold of this node since one said it left.
    std::set<NodeId> asked_left_;
    // For each record this node does not vouch for, the members that told
    // of it. At most one entry a record, one voice a member.
    std::unordered_map<NodeId, std::set<NodeId>> voices_;
    // Runs held alive whose address a joiner claimed: the joiner, for each.
    // At most one entry a record.
    std::unordered_map<NodeId, NodeId> claims_;
    std::vector<std::string> warnings_;
    bool leaving_ = false;
    bool joined_ = false;
    // A member's whole list (a Sync or SyncReply) was taken. Records that
    // come one at a time (a ping's sender, a join walk) can make a majority
    // before the members the cluster lists are known.
    bool listed_ = false;
    // The members whose list this node took; only nodes the table holds.
    std::unordered_set<NodeId> listers_;
    // This node, joined, held a majority over a list with every record
    // vouched for and every live member's list taken.
    bool whole_ = false;
    bool removed_ = false;
    bool changed_ = false;
};

}  // namespace tavox::node::membership::service
