// The commands of the node task, one variant per operation of the node
// handle. A command that wants an answer carries the sending half of a
// one-shot channel, answered at most once or dropped unanswered (its
// receiver then sees the channel closed).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavox/core/mailbox.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/outcome.hpp"
#include "tavox/core/replication/replica.hpp"
#include "tavox/core/store.hpp"
#include "tavox/net/oneshot.hpp"
#include "tavox/net/pool/pool.hpp"
#include "tavox/node/node/kind.hpp"
#include "tavox/node/replication/service/replication.hpp"
#include "tavox/node/routing/wire.hpp"

namespace tavox::node::node {

using core::node::Entity;
using core::node::NodeId;
using core::node::Target;
using core::outcome::Outcome;
using core::store::Pages;
using replication::service::Failure;

// A key's placement as this node sees it.
struct Placed {
    std::vector<NodeId> replicas;   // in placement order
    std::optional<NodeId> owner;    // the acting owner
    bool operator==(const Placed&) const = default;
};

// What an activation's read, a commit and a deletion are answered with.
using replication::service::Done;
using replication::service::Taken;

namespace ask {

struct Route {
    core::mailbox::Command command;
};
struct Answer {
    Target target;
    Outcome outcome;
};
// An ask of this node was answered on this node's host without the node task
// (its body passed the reply on to a key of this node): it is in flight no more.
struct Settled {
    std::int64_t id = 0;
};
using Cancel = routing::wire::Cancel;
struct Learn {
    Kind kind;
};
struct GiveUp {
    std::string name;
};
struct Activate {
    net::oneshot::Sender<Taken> reply;
    std::string actor, key;
    std::optional<Pages> initial;
};
struct Commit {
    net::oneshot::Sender<Done> reply;
    std::string actor, key;
    std::uint64_t activation = 0;
    Pages pages;
    bool active = true;  // false: the last write of an ending activation
};
struct Delete {
    net::oneshot::Sender<Done> reply;
    std::string actor, key;
    std::uint64_t activation = 0;
    bool active = true;
};
struct Release {
    std::string actor, key;
    std::uint64_t activation = 0;
};
struct Locate {
    net::oneshot::Sender<Placed> reply;
    std::string actor, key;
};
struct Inspect {
    net::oneshot::Sender<std::vector<core::replication::replica::Kept>> reply;
};
struct Carried {
    std::uint64_t id = 0;
    replication::service::Carried result;
};
struct Attached {
    std::string actor, key;
};
struct Detached {
    std::string actor, key;
};
// Answered with an empty list once no handoff is owing, or by Owed.
struct Handed {
    net::oneshot::Sender<std::vector<Entity>> reply;
};
struct Owed {};
struct Contact {
    net::pool::Peer peer;
};
struct Leave {};
struct Depart {};
struct Stop {};

}  // namespace ask

using Ask = std::variant<ask::Route, ask::Answer, ask::Settled, ask::Cancel, ask::Learn, ask::GiveUp, ask::Activate,
                         ask::Commit, ask::Delete, ask::Release, ask::Locate, ask::Inspect, ask::Carried, ask::Attached,
                         ask::Detached, ask::Handed, ask::Owed, ask::Contact, ask::Leave, ask::Depart, ask::Stop>;

}  // namespace tavox::node::node
