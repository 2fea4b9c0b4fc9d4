// The state of the node task: every service and table the node owns, read
// and written by the node task alone, and the operations that place keys,
// carry out routing decisions, keep the asks in flight, answer requests, give
// replication the settings of a key and release waiting commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavox/net/endpoint.hpp"
#include "tavox/core/hold/barred.hpp"
#include "tavox/core/hold/granting.hpp"
#include "tavox/core/hold/keeping.hpp"
#include "tavox/net/oneshot.hpp"
#include "tavox/node/handoff/service/handoff.hpp"
#include "tavox/node/instant.hpp"
#include "tavox/node/membership.hpp"
#include "tavox/node/node/handle.hpp"
#include "tavox/node/node/host.hpp"
#include "tavox/node/node/kind.hpp"
#include "tavox/node/node/outbox.hpp"
#include "tavox/node/node/spares.hpp"
#include "tavox/node/node/unkept.hpp"
#include "tavox/node/placement.hpp"
#include "tavox/node/replication/service/replication.hpp"
#include "tavox/node/routing/sent.hpp"
#include "tavox/node/routing/service.hpp"
#include "tavox/node/routing/waiting.hpp"

namespace tavox::node::node {

using instant::Duration;
using instant::Instant;
using net::endpoint::Sending;
using routing::service::Action;
using routing::service::Place;
using Key = routing::waiting::Key;

// Looks texts up by view, without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using Kinds = std::unordered_map<std::string, Kind, TextHash, std::equal_to<>>;

// An ask this node routed, in flight to `node`; settled with `outcome` when
// that node is lost.
struct Pending {
    NodeId node;
    Outcome outcome;
};

// The asks in flight, by request id.
using PendingAsks = std::unordered_map<std::int64_t, Pending, std::hash<std::int64_t>, std::equal_to<std::int64_t>,
                                       Recycling<std::pair<const std::int64_t, Pending>>>;

// Whether `candidate` acts as the owner of `key`: nobody before the node
// joined, and not this node while it may not own keys that are not pinned.
std::optional<NodeId> acting(std::optional<NodeId> candidate, std::string_view key, const NodeId& own, bool joined,
                             bool may_own);

struct Held {
    Node node;  // this node's own handle, for the host operations that take one
    std::shared_ptr<Host> host;
    std::unique_ptr<membership::Members> members;
    placement::Placement placement;
    placement::Counts counts;
    handoff::service::Handoff handoff;
    routing::service::Routing routing;
    replication::service::Replication replication;
    Kinds kinds;
    // Keys whose activation runs here.
    std::set<Key, routing::waiting::KeyOrder> attached;
    std::optional<net::oneshot::Sender<std::vector<Entity>>> handed;
    PendingAsks pending;
    routing::waiting::Waiting waiting;
    routing::sent::Sent sent;
    // The node's write time-out, for types that set none.
    Duration write_timeout;
    // How long a node without a majority keeps acting as an owner.
    Duration grace;
    // The membership's heartbeat period: the loop wakes at least this often,
    // so a shorter gap is no stall, whatever the grace.
    Duration heartbeat{};
    std::optional<Instant> minority_since;
    bool may_own = true;
    // The node has had a majority, with every record it holds listed, since
    // it joined: only then does it keep owning for its grace once it loses
    // it, and a record it cannot list no longer holds it back.
    bool majority_seen = false;
    // The placement has taken a member list since the node joined.
    bool placed = false;
    bool removed_reported = false;
    // A member of the cluster, not a client: a client never owns a key.
    bool member = true;
    // The member list as last published, for the live count of `around`.
    std::vector<Member> listed;
    // Where messages are written before the transport copies them.
    core::bytes::Bytes scratch = {};
    // When the node task last ran, or the instant it went to sleep until
    // (`awake`, run.hpp).
    std::optional<Instant> ran = std::nullopt;
    // The monotonic clock every handler reads, and its cheaper coarse form
    // (instant.hpp); a simulation gives its own.
    instant::Clock clock = instant::monotonic;
    instant::Clock coarse = instant::coarse;
    // What goes in bulk on "replication", paced by how much waits for each node.
    Outbox outbox{net::limits::sending_limit(net::limits::Limits{}) / 4};
    // Prepares and writes for keys this node does not keep, held aside.
    Unkept unkept{net::limits::sending_limit(net::limits::Limits{}) / 4};
    // This node's hold on its keys at the other members, theirs here, and
    // the prepares kept back behind a hold that may still stand.
    core::hold::Keeping keeping{NodeId{}, Duration{}};
    core::hold::Granting granting{NodeId{}, Duration{}};
    core::hold::Barred barred{Unkept::limit, net::limits::sending_limit(net::limits::Limits{}) / 4};


    const NodeId& own() const { return node.id(); }

    // Where the commands of a key go.
    Place place(std::string_view actor, std::string_view key);
    // The node that acts as the owner of the key, as placement and the
    // minority gate see it.
    std::optional<NodeId> owner(std::string_view actor, std::string_view key);
    void act(const Sending& sender, Action action);
    // An answer to a request: settled here when the request is this node's,
    // else sent to its node on "replies".
    void answer(const Sending& sender, Target target, Outcome outcome);
    // A routed message that could not be written (a value of 2^32 bytes or
    // more): its command fails with the length's text.
    void refused(const Sending& sender, routing::wire::Message message, const core::schema::msgpack::TooLong& length);
    // The key's replicas and the settings of its type, or none when no node
    // replicates the key.
    std::optional<replication::service::Around> around(std::string_view actor, std::string_view key) const;
    // Settles with their outcome the asks in flight to these nodes: `lost`,
    // the nodes died or left, or the connection to them ended, and what an
    // ask became is not known; else the asks never reached them.
    void forsake(const std::vector<NodeId>& nodes, bool lost);
    // One pass over the waiting commands: each key placed again, what may
    // leave routed or failed.
    void release(const Sending& sender);
    // Whether a message for the key may go to its activation here now: the
    // key has no activation (a new one takes the key from its replicas
    // first), or enough of its replicas bar other owners from it that no
    // other node can take it, each since it last answered this node's
    // activation without a break (`Keeping`).
    bool answers(std::string_view actor, std::string_view key, Instant now) const;
    // Lets go of every activation whose hold no longer stands.
    void lapse(Instant now);
    // A renewal of this node's hold at every other member it lists.
    void renew(const Sending& sender, Instant now);
    // The key's activation here ended: its replicas may promise it to
    // another owner at once.
    void released(const Sending& sender, std::string_view actor, std::string_view key);
    // The members this node lists changed: holds of those gone no longer count.
    void holders();
    // Lets go of the activation of every key that is not pinned (a pinned
    // key has no other owner): other members may have activated and written
    // the keys while these kept the state they had, and the next command for
    // a key activates it anew from its replicas.
    void let_go();
    // The write time-out that bounds the commands of a type.
    Duration timeout(std::string_view actor) const;
};

}  // namespace tavox::node::node
