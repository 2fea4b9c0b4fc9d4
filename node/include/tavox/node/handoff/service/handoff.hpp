// The handoff of key ranges: the steps a ring transition brings to this node
// are held while their keys are pulled from the nodes that kept them; keys
// this node no longer keeps are handed to the nodes that keep them now until
// those confirm. It sends nothing and sleeps never: the node task drains its
// messages, released steps and events after every event.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavox/core/backoff.hpp"
#include "tavox/core/handoff/messages.hpp"
#include "tavox/core/handoff/ranges.hpp"
#include "tavox/core/handoff/sweep.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/replication/owner.hpp"
#include "tavox/core/replication/replica.hpp"
#include "tavox/node/events.hpp"
#include "tavox/node/instant.hpp"
#include "tavox/node/placement.hpp"
#include "tavox/node/replication/service/replication.hpp"

namespace tavox::node::handoff::service {

using core::handoff::ranges::Transfer;
using core::handoff::sweep::Handover;
using core::node::Entity;
using core::node::NodeId;
using core::replication::messages::Stamp;
using core::replication::replica::Arriving;
using core::replication::replica::Replica;
using instant::Clock;
using instant::Duration;
using instant::Instant;
using placement::Step;
using replication::service::Outgoing;
namespace pull = core::handoff::messages;

// What the handoff reads of the settings of a step's actor type.
struct Type {
    bool pinned = false;
    std::uint64_t replicas = 0;
    core::replication::owner::Level write = core::replication::owner::Level::majority;
};

// A step held back while its ranges are pulled.
struct Hold {
    Step step;
    Transfer transfer;
    // When the sources are asked next, and how long to wait after that.
    Instant next;
    Duration delay{};
    // The settings its step began with.
    std::optional<Type> type = std::nullopt;
};

// A key being handed over.
struct Handing {
    // The key's accepted stamp when the handing was made or last renewed.
    std::optional<Stamp> stamp;
    std::set<NodeId> nodes;
    std::set<NodeId> taken;
    // Some node of `nodes` is live and has not taken the key.
    bool owing(const std::set<NodeId>& live) const;
};

// When to send the handed keys of a type to a node next.
struct Giving {
    Instant next;
    Duration delay{};
};

class Handoff final : public placement::Transfers {
public:
    // `linger`: how long a member that left the cluster gracefully is still
    // asked for its keys and taken keys from (the node's leave time-out).
    Handoff(NodeId node, std::uint64_t budget, core::backoff::Backoff backoff, Duration linger,
            Clock clock = instant::monotonic);

    // Starts the handoff of a step; `type` none when the node has no settings for it.
    void begin(const Step& step, const std::optional<Type>& type);
    // The timer pass: asks sources again, completes holds, sends due handovers.
    void fired(Instant now, Replica& replica);
    std::optional<Instant> due() const;
    // The members that are alive, leaving or suspect, and those listed as
    // dead (every other node has left). A member that drops out of the live set lingers as a source only
    // when it left: not when it was taken for dead, nor when a new node
    // holds its address (a restart), for then nobody is left to answer.
    void knows(std::set<NodeId> live, const std::set<NodeId>& dead = {});
    bool receiving(const Step& step, std::string_view key) const override;
    // The token ranges of the type whose keys this node holds as a replica
    // (`Placement::kept`), as of its latest placement. A pull of tokens
    // outside them is answered as not settling: this node's copy of those is
    // no replica's, and a source that never kept them (say, one that a
    // restart's ring names in its old run's place) must not count for them.
    void keeps(std::string_view actor, const std::vector<core::placement::Range>& ranges);
    // Whether a hold of the type still receives the token: a request for
    // such a key is arriving, and its tombstone is not buried.
    bool arriving(std::string_view actor, core::placement::Token token) const;
    // Whether this node's copy of the key may lack writes a quorum confirmed:
    // it is arriving, or a pull that ended before enough of its sources had
    // delivered brought it, and no write reached this node for it since. Its
    // answers to an owner must not count.
    bool unsettled(std::string_view actor, std::string_view key, core::placement::Token token) const;
    // A write for the key was applied here: this node's copy is an owner's.
    void written(std::string_view actor, std::string_view key);
    // The pulls that ended short, kept for `unsettled`.
    std::size_t short_pulls() const { return short_.size(); }
    // The most pulls that ended short kept; past it the oldest goes.
    static constexpr std::size_t short_limit = 64;

    // A handoff message from `from` (none: looped back from this node).
    void receive(pull::Pull message, Replica& replica, const std::optional<NodeId>& from);
    // Serves a pull of a node that asked before this node knew it and that
    // it knows now (a node that joins pulls before every source has heard of
    // it): one pull a node at a time, for each node `ready` says has room
    // for an answer (nothing of an earlier one waits for it). True when it
    // served one; called after the sweep has followed the member list, and
    // again while it serves.
    bool welcome(const Replica& replica, const std::function<bool(const NodeId&)>& ready);
    // Pulls kept for nodes not yet known, and the bytes they weigh.
    std::size_t deferred() const { return deferred_.size(); }
    std::uint64_t deferred_bytes() const { return deferred_bytes_; }

    // The most pulls kept for unknown nodes; each is kept at most `linger`,
    // and together they weigh at most the part budget (`weight`).
    static constexpr std::size_t deferred_limit = 256;
    // The sweep's hand-overs.
    void give(std::vector<Handover> handovers, const Replica& replica, Instant now);

    // The HandoffStarted and HandoffEnded events since the last call.
    std::vector<events::Event> observed();
    // The keys still owed to live members, sorted.
    std::vector<Entity> owed() const;
    // Some key is still owed to a live member.
    bool owing() const;

    // What the node task takes, each left empty.
    std::vector<Outgoing> outgoing() { return std::exchange(outgoing_, {}); }
    std::vector<Step> released() { return std::exchange(released_, {}); }
    // Reads and clears the flag raised when placement or the sweep may see otherwise.
    bool moved() { return std::exchange(moved_, false); }

    const std::vector<Hold>& holds() const { return holds_; }
    const std::map<Entity, Handing>& handing() const { return handing_; }
    const std::set<NodeId>& live() const { return live_; }
    // The series being assembled, pulled and handed.
    std::size_t assembling() const { return pulled_.size() + taking_.size(); }
    // Live members, and members that left gracefully a short while ago.
    bool known(const NodeId& node) const;

private:
    struct Series {
        std::uint64_t transfer;
        NodeId source;
        bool operator==(const Series&) const = default;
        auto operator<=>(const Series&) const = default;
    };

    void fill(std::size_t index);
    // Whether a source of the transfer that did not deliver is live.
    bool returned(const Transfer& t) const { return missing(t, live_); }
    // Whether a source of the transfer that did not deliver is one of `nodes`.
    bool missing(const Transfer& t, const std::set<NodeId>& nodes) const;
    // Whether a hold or a short pull of the type overlaps the merged arcs.
    bool overlapped(std::string_view actor, const std::vector<core::handoff::ranges::Arc>& asked) const;
    bool departed(const NodeId& node, Instant now) const;
    void reconcile(std::set<std::string>& reported, const std::set<std::string>& current, events::Direction direction,
                   std::vector<events::Event>& out);
    void serve(const pull::PullRange& m, const Replica& replica, const NodeId& to);
    void defer(pull::PullRange m, const NodeId& sender);
    void ranges(pull::RangeKeys m, Replica& replica);
    void hand(pull::HandKeys m, Replica& replica);
    void took(const pull::TookKeys& m, Replica& replica);

    std::vector<Hold> holds_;
    // `keeps`, merged, by type; a type absent keeps nothing.
    std::map<std::string, std::vector<core::handoff::ranges::Arc>, std::less<>> kept_;
    // Transfers that ended before every source of theirs had delivered: the
    // keys of their ranges that too few of them delivered, and that no write
    // reached here since (`written`), are still not this node's to vouch for.
    // When a source that did not deliver is live again, its step is pulled
    // anew; when every such source has left the cluster, nobody holds more.
    struct Short {
        Step step;
        std::optional<Type> type;
        Transfer transfer;
        std::set<std::string, std::less<>> written;
    };
    std::vector<Short> short_;
    std::vector<Step> released_;
    std::vector<Outgoing> outgoing_;
    NodeId node_;
    core::backoff::Backoff backoff_;
    Duration linger_;
    Clock clock_;
    std::map<Series, Arriving> pulled_;
    // Pulls from nodes not yet known, by (sender, transfer), with when they
    // were asked: a sender that asks again replaces its pull.
    struct Deferred {
        pull::PullRange pull;
        Instant asked;
    };
    std::map<std::pair<NodeId, std::uint64_t>, Deferred> deferred_;
    std::uint64_t deferred_bytes_ = 0;
    void forget(decltype(deferred_)::iterator it);
    std::map<Entity, Handing> handing_;
    std::map<std::pair<std::string, NodeId>, Giving> giving_;
    std::map<std::pair<std::string, NodeId>, Arriving> taking_;
    std::set<NodeId> live_;
    // The members listed as dead: they may come back with what they kept.
    std::set<NodeId> dead_;
    // Members that left the live set gracefully, until when they are still known.
    std::map<NodeId, Instant> departed_;
    std::set<std::string> reported_in_, reported_out_;
    std::uint64_t transfers_ = 0;
    std::uint64_t streams_ = 0;
    std::uint64_t budget_;
    bool moved_ = false;
    bool touched_ = false;
};

}  // namespace tavox::node::handoff::service
