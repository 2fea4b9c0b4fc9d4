// The node side of state replication: the node's replica, the owner of every
// key an activation here holds, and the one operation per key that waits for
// the replicas (and the store) with its deadline, decide window and retry.
// The node task is its only caller. It sends nothing and sleeps never: it
// queues messages, store requests and events that the node task drains after
// every event, and answers its callers through their one-shot replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tavox/core/durability.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/replication/owner.hpp"
#include "tavox/core/replication/replica.hpp"
#include "tavox/core/store.hpp"
#include "tavox/node/events.hpp"
#include "tavox/node/instant.hpp"
#include "tavox/node/replication/service/burial.hpp"
#include "tavox/node/replication/service/failure.hpp"
#include "tavox/node/replication/service/storing.hpp"
#include "tavox/node/replication/wire.hpp"

namespace tavox::node::replication::service {

namespace owner = core::replication::owner;
namespace messages = core::replication::messages;
using core::node::Entity;
using core::node::NodeId;
using core::replication::replica::Replica;
using instant::Clock;
using instant::Duration;
using instant::Instant;
using messages::PageMap;
using messages::Stamp;

// How long an activation, or a write whose replica set changed, waits for
// every promise before deciding with the ones it has.
inline constexpr Duration decide_window = std::chrono::milliseconds(200);
// How soon an operation is tried again after it was fenced or counted
// answers of replicas still receiving the key.
inline constexpr Duration retry_after = std::chrono::milliseconds(50);

// What an operation on a key runs with, from the node's placement and the
// actor type's settings.
struct Around {
    // The key's replica set in placement order.
    std::vector<NodeId> replicas;
    // The type's own write time-out, when it has one.
    std::optional<Duration> timeout;
    owner::Durable durable;
    // How many of the replicas are members not marked dead; at least 1.
    std::uint64_t count = 1;
    owner::Level write = owner::Level::majority;
};

// A one-shot reply: called at most once; dropping it unanswered closes the
// caller's channel. The node task wraps its channel's sender in it.
template <class T>
using Answer = std::move_only_function<void(T)>;

// The answer of a commit or a deletion.
using Done = std::expected<void, Failure>;
// The answer of an activation: the key's state, none when it has none and
// no initial state was given.
using Taken = std::expected<std::optional<core::store::Held>, Failure>;

namespace waiting {
// One caller of a write: its answer, and its own deadline.
struct Caller {
    Answer<Done> answer;
    Instant deadline;
};
// A write or deletion. A newer write of the key takes the callers of the one
// it replaces, oldest first: its state includes theirs, and its outcome is
// theirs when it comes before their own deadline; at that deadline a caller
// gets its time-out alone.
struct Commit {
    std::vector<Caller> callers;
    // The last write of its activation: the owner goes once it is answered.
    bool ending = false;
};
struct Activate {
    std::optional<PageMap> initial;
    Answer<Taken> answer;
};
}  // namespace waiting

using Waiting = std::variant<waiting::Commit, waiting::Activate>;

// The variant name and its fields, for the message of a broken invariant.
std::string debug(const Waiting& waiting);

struct Operation {
    // The store request whose answer it waits for.
    std::optional<std::uint64_t> awaiting;
    Waiting waiting;
    Instant deadline;
    std::optional<Instant> decide_at;
    std::optional<Instant> retry_at;
    // The owner's outcome, held back while the store keeps the confirmed write.
    std::optional<owner::Outcome> staged;
};

// Commits and deletions answered with success, and those that failed. The
// node handle reads them from other threads.
struct Written {
    std::atomic<std::uint64_t> writes_confirmed{0};
    std::atomic<std::uint64_t> writes_failed{0};
};

struct Outgoing {
    NodeId to;
    wire::Message message;
};

class Replication {
public:
    // `clock` is read by the operations called without an instant.
    Replication(NodeId node, std::uint64_t budget, Duration write_timeout, Duration burial_delay,
                Clock clock = instant::monotonic);

    // Starts an activation of the key under a new activation number.
    void activate(std::string actor, std::string key, std::optional<PageMap> initial, const Around& around,
                  Answer<Taken> answer, Instant now);
    // A write of the key's state by the activation numbered `activation`:
    // `active` for every write of a running activation, false for its last.
    void commit(const Entity& key, std::uint64_t activation, PageMap pages, bool active,
                const std::optional<Around>& around, Answer<Done> answer, Instant now);
    void delete_(const Entity& key, std::uint64_t activation, bool active, const std::optional<Around>& around,
                 Answer<Done> answer, Instant now);
    // The activation let its key go.
    void forget(const Entity& key, std::uint64_t activation);

    // A request to this node's replica from `from` (none: looped back from this node).
    void request(const messages::Request& request, bool receiving, const std::optional<NodeId>& from);
    // Sends a reply to the request made elsewhere (a replica held aside).
    void reply(const messages::Request& request, messages::Reply reply);
    // A reply to an owner on this node.
    void answer(const messages::Reply& reply, const std::optional<NodeId>& from);

    // The timer pass: fails what is due, saves delayed saves, closes decide
    // windows; gives the keys whose operation is to run again.
    std::vector<Entity> fired(Instant now);
    void again(const Entity& key, const Around& around);
    // The member list changed: an activation under way whose owner counts on
    // other replicas than `around_of` names for its key runs again over those.
    void regroup(const std::function<std::optional<Around>(const Entity&)>& around_of);
    // The key is no longer this node's to own: an activation still being
    // taken ends as moved (quietly: no event), rather than take the key, or
    // write it, after the node that owns it now did.
    void moved(const Entity& key);
    // When the timer pass (and the burial pass) is next wanted.
    std::optional<Instant> due();

    // The host's answer to store request `id`.
    void stored(std::uint64_t id, Carried result);

    // The tombstones the replica took since the last call wait for burial.
    void lay(Instant now);
    // The keys whose burial attempt is due.
    std::vector<Entity> burying(Instant now);
    // One burial attempt with the key's current replica set.
    void bury(const Entity& key, const std::vector<NodeId>& replicas, bool durable);

    // What the node task's flush takes, each left empty.
    std::vector<Outgoing> outgoing() { return std::exchange(outgoing_, {}); }
    std::vector<Entity> accepted_from_others() { return std::exchange(accepted_from_others_, {}); }
    std::vector<Storing> storing() { return requests_.taken(); }
    std::vector<events::Event> events() { return std::exchange(events_, {}); }

    Replica& replica() { return replica_; }
    const Replica& replica() const { return replica_; }
    const NodeId& node() const { return node_; }
    std::shared_ptr<Written> writes() const { return writes_; }
    // What the service holds of a key, for queries and tests.
    const owner::Owner* owner_of(const Entity& key) const;
    // For each replica that answered a prepare or a write of the key's
    // activation here under an epoch of this node's: the instant that
    // epoch's prepare round went out (the replica heard this node after it).
    // None without an activation.
    const std::map<NodeId, Instant>* vouched(const Entity& key) const;
    const Operation* operation(const Entity& key) const;
    const Burial* burial(const Entity& key) const;
    std::size_t operations() const { return operations_.size(); }
    std::size_t owners() const { return owners_.size(); }

private:
    // One entry of the timer heap of the operations' instants; it may be
    // stale, which its check finds.
    struct Timer {
        Instant at;
        Entity key;
        bool operator>(const Timer& o) const { return at > o.at; }
    };

    owner::Owner& owner(const Entity& key, const Around& around);
    void put(const Entity& key, Operation operation);
    void queue(owner::Sends messages);
    void apply(const Entity& key, owner::Effects effects);
    void settled(const Entity& key, Operation operation, owner::Outcome outcome);
    void abort(const Entity& key, Failure failure);
    void fail(const Entity& key, Waiting& waiting, const Failure& failure);
    // The callers of the key's write whose own deadline is due fail alone.
    void lapse(const Entity& key, Operation& operation, Instant now);
    void failed(const Entity& key, bool write, const Failure& failure);
    void reported(const Entity& key, const Failure& failure);
    void drop_owner(const Entity& key);
    bool write(const Entity& key, std::uint64_t activation, const std::optional<Around>& around,
               Answer<Done>& answer, bool& renewed);
    void written(const Entity& key, std::expected<owner::Sends, owner::TooLarge> sends, bool active, bool renewed,
                 const std::optional<Around>& around, Answer<Done> answer, Instant now);
    void retry_soon(const Entity& key);
    void arm(const Entity& key, Instant at);
    bool live(const Timer& timer) const;
    Instant deadline(const std::optional<Around>& around, Instant now) const;

    // Store requests.
    std::uint64_t ask(const Entity& key, core::store::Storage storage, Duration limit, Awaited awaited);
    std::uint64_t save(const Entity& key, const Stored& record, std::optional<Duration> delay, Duration limit);
    std::uint64_t save(core::durability::effects::Save save);
    std::pair<bool, std::uint64_t> keep(const Entity& key, Stored record, bool ending);
    Duration left(const Entity& key) const;
    void saved(awaited::Save save, std::uint64_t id, Carried result);

    // The key's owner sent a prepare round under a new epoch.
    void rounded(const Entity& key);
    // A reply of a replica, as it bears on the hold of the key's activation.
    void vouch(const Entity& key, const owner::Owner& owner, const messages::Reply& reply, const NodeId& from);

    // Burial.
    void forgotten(std::uint64_t id, const awaited::Forget& forget, Carried result);
    void forget_tombstone(const Entity& key);

    NodeId node_;
    std::uint64_t budget_;
    Duration write_timeout_;
    Clock clock_;
    Replica replica_;
    std::unordered_map<Entity, owner::Owner> owners_;
    std::unordered_map<Entity, std::uint64_t> activations_;
    std::uint64_t last_activation_ = 0;
    std::unordered_map<Entity, Operation> operations_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::shared_ptr<Written> writes_ = std::make_shared<Written>();
    std::vector<Outgoing> outgoing_;
    std::vector<Entity> accepted_from_others_;
    std::vector<events::Event> events_;

    Requests requests_;
    // When confirmed records reach the store; the replicas bury deletions.
    core::durability::Policy durability_;

    Burials burials_;

    struct Vouched {
        std::optional<messages::Epoch> epoch;
        Instant sent;
        std::map<NodeId, Instant> by;
    };
    std::unordered_map<Entity, Vouched> vouched_;
};

}  // namespace tavox::node::replication::service
