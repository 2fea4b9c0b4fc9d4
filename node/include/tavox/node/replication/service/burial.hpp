// The burials of this node's deletions: each tombstone the replica took
// waits one delay, then is tried again every delay while it stays: a replica
// forgets a deletion only once every other replica of the key has answered
// for it, and, for a durable type, once the store has forgotten the record
// too. It decides; the replication service sends, asks the store and purges.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tavox/core/node.hpp"
#include "tavox/core/replication/messages.hpp"
#include "tavox/core/replication/replica.hpp"
#include "tavox/node/instant.hpp"

namespace tavox::node::replication::service {

using core::node::Entity;
using core::node::NodeId;
using core::replication::messages::Stamp;
using core::replication::replica::Replica;
using instant::Duration;
using instant::Instant;

// The burial of one deletion at this node.
struct Burial {
    Stamp stamp;
    // The replicas whose Buried answer for this stamp counted.
    std::set<NodeId> answered;
    // When the store was asked to forget the deletion, while that is in flight,
    // and the request's id.
    std::optional<Instant> forgetting;
    std::uint64_t request = 0;
};

// What one burial attempt comes to.
namespace burying {
// Nothing now: this node keeps no replica of the key, the key has no burial,
// or the store's forgetting is still in flight.
struct Wait {};
// Ask these replicas, which have not answered for the stamp yet.
struct Ask {
    std::vector<NodeId> replicas;
    Stamp stamp;
};
// Every other replica answered: forget the deletion.
struct Forget {};
// Every other replica answered, and the type is durable: the store forgets first.
struct Store {
    Stamp stamp;
};
}  // namespace burying

using Attempt = std::variant<burying::Wait, burying::Ask, burying::Forget, burying::Store>;

// What the store's answer to a forgetting comes to.
enum class Forgotten { stale, forget, failed };

class Burials {
public:
    explicit Burials(Duration delay) : delay_(delay) {}

    // The tombstones the replica took since the last call wait for burial.
    void lay(Replica& replica, Instant now);
    // The keys whose burial attempt is due; those whose deletion is no
    // longer the replica's leave.
    std::vector<Entity> due(const Replica& replica, Instant now);
    // One attempt with the key's current replica set; `limit` is how long a
    // store request is awaited before it is made again.
    Attempt attempt(const Entity& key, const std::vector<NodeId>& replicas, const NodeId& node, bool durable,
                    Instant now, Duration limit);
    // The store request made for the key's attempt.
    void asked(const Entity& key, std::uint64_t request);
    // A replica's Buried answer.
    void count(const core::replication::messages::Buried& buried);
    // The store's answer to request `request` to forget the key's deletion of `stamp`.
    Forgotten forgotten(const Entity& key, const Stamp& stamp, std::uint64_t request, bool ok);
    // Ends the key's burial: the stamp to purge, when it had one.
    std::optional<Stamp> end(const Entity& key);

    // When the next attempt is due.
    std::optional<Instant> next() const;
    const Burial* find(const Entity& key) const;

private:
    struct Due {
        Instant at;
        Entity key;
        Stamp stamp;
    };

    Duration delay_;
    std::deque<Due> queue_;
    std::unordered_map<Entity, Burial> burials_;
};

}  // namespace tavox::node::replication::service
