// The broadcast tree that spreads changed member records: gossip in full to
// eager peers, announcements to lazy ones; duplicates prune a link, and an
// announcement whose gossip does not arrive in time grafts the announcer.
//
// A pure state machine: given the time (seconds since the node task started)
// and received messages, it returns the messages to send.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tavox/core/membership/table.hpp"
#include "tavox/core/node.hpp"

namespace tavox::core::membership::broadcast {

using node::NodeId;
using table::Record;

struct EventId {
    NodeId origin;
    std::uint64_t sequence = 0;  // the origin's count of broadcasts, from 1

    bool operator==(const EventId&) const = default;
};

std::size_t hash_value(const EventId& id);

}  // namespace tavox::core::membership::broadcast

template <>
struct std::hash<tavox::core::membership::broadcast::EventId> {
    std::size_t operator()(const tavox::core::membership::broadcast::EventId& id) const {
        return tavox::core::membership::broadcast::hash_value(id);
    }
};

namespace tavox::core::membership::broadcast {

struct Gossip {
    EventId id;
    Record record;
    bool operator==(const Gossip&) const = default;
};
struct IHave {
    EventId id;
    bool operator==(const IHave&) const = default;
};
struct Graft {
    EventId id;
    bool operator==(const Graft&) const = default;
};
struct Prune {
    bool operator==(const Prune&) const = default;
};

using Broadcast = std::variant<Gossip, IHave, Graft, Prune>;
using Send = node::Send<Broadcast>;

// A broadcast delivered or started here, kept to answer grafts.
struct Seen {
    Gossip gossip;
    double at = 0;  // when first seen
};

// A broadcast announced but not yet received.
struct Missing {
    std::vector<NodeId> announcers;  // in the order to graft them
    double since = 0;                // when first announced
    double due = 0;                  // when the next graft goes out
};

struct Peer {
    NodeId node;
    bool eager = true;
    bool operator==(const Peer&) const = default;
};

struct Received {
    std::vector<Send> sends;
    std::optional<Record> delivered;  // the record of a gossip seen for the first time
};

// Seen and missing broadcasts are kept this long.
inline constexpr double memory = 60.0;

// Broadcasts remembered, and broadcasts awaited, at most: whatever peers
// send, a broadcaster holds no more. No setting bounds how many broadcasts a
// cluster makes in a minute (that grows with its size and its churn): this is
// every record of a 4,096-member cluster changing four times over at four
// origins each. Past it, a new gossip from a peer is dropped unseen (the
// anti-entropy rounds bring its record) and a new announcement is ignored.
inline constexpr std::size_t remembered = std::size_t(1) << 16;
// The nodes that announced one broadcast, kept to graft them in turn.
inline constexpr std::size_t announcers = 8;

class Broadcaster {
public:
    // `capacity` bounds both the seen and the missing broadcasts.
    Broadcaster(NodeId node, double graft_after, std::size_t capacity = remembered);

    // Starts the spreading of a record that changed here.
    std::vector<Send> broadcast(Record record, double now);
    Received receive(const NodeId& sender, const Broadcast& message, double now);
    // Grafts that fell due; forgets what is older than 60 s.
    std::vector<Send> tick(double now);
    void neighbor_up(const NodeId& node);
    void neighbor_down(const NodeId& node);
    // The gossip to every eager peer and an announcement to every lazy one, except skip.
    std::vector<Send> push(const Gossip& gossip, const NodeId& skip) const;

    const NodeId& node() const { return node_; }
    const std::vector<Peer>& peers() const { return peers_; }
    // The peer entry of a node, if it is one.
    const Peer* peer(const NodeId& node) const;
    const std::unordered_map<EventId, Seen>& seen() const { return seen_; }
    // Announced broadcasts not yet received, in the order first announced.
    std::vector<std::pair<EventId, Missing>> missing() const;
    std::uint64_t sequence() const { return sequence_; }
    double graft_after() const { return graft_after_; }
    std::size_t capacity() const { return capacity_; }

private:
    void set_eager(const NodeId& node, bool eager);
    void remember(Gossip gossip, double now);

    using MissingList = std::list<std::pair<EventId, Missing>>;

    NodeId node_;
    std::vector<Peer> peers_;
    // An ordered list with an index by id: lookups by id stay constant-time
    // when many broadcasts are in flight at once.
    MissingList missing_;
    std::unordered_map<EventId, MissingList::iterator> missing_index_;
    std::unordered_map<EventId, Seen> seen_;
    // Seen ids in the order first seen, so that forgetting walks only the old ones.
    std::deque<std::pair<double, EventId>> seen_order_;
    double graft_after_;
    std::size_t capacity_;
    std::uint64_t sequence_ = 0;
};

}  // namespace tavox::core::membership::broadcast
