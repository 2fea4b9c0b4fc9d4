// What the node task reports to its host's observer: member changes, failed
// writes, handoffs starting and ending, keys a leave still owed, lost
// connections and dropped messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavox/core/membership/table.hpp"
#include "tavox/core/node.hpp"
#include "tavox/node/replication/service/failure.hpp"

namespace tavox::node::events {

using core::membership::table::Status;
using core::node::Entity;
using core::node::NodeId;
using replication::service::Failure;

// Which operation a WriteFailed reports: "activate" or "write".
enum class Operation : std::uint8_t { activate, write };
// "in": keys this node receives; "out": keys it hands over.
enum class Direction : std::uint8_t { in, out };

std::string_view name(Operation operation);
std::string_view name(Direction direction);

// A member's status changed; `previous` is absent for a node seen the first time.
struct MemberChanged {
    NodeId node;
    Status status = Status::alive;
    std::optional<Status> previous;
    bool operator==(const MemberChanged&) const = default;
};

struct WriteFailed {
    Failure failure;
    std::string actor, key;
    Operation operation = Operation::write;
    bool operator==(const WriteFailed&) const = default;
};

struct HandoffStarted {
    std::string actor;
    Direction direction = Direction::in;
    bool operator==(const HandoffStarted&) const = default;
};

struct HandoffEnded {
    std::string actor;
    Direction direction = Direction::in;
    bool operator==(const HandoffEnded&) const = default;
};

// The keys of one actor type a leave still owed when it stopped waiting; the
// observer sees an outgoing HandoffEnded carrying them.
struct Abandoned {
    std::string actor;
    std::vector<std::string> keys;
    bool operator==(const Abandoned&) const = default;
};

struct ConnectionLost {
    NodeId node;
    bool operator==(const ConnectionLost&) const = default;
};

struct MessageDropped {
    std::string actor, key, reason;
    bool operator==(const MessageDropped&) const = default;
};

using Event =
    std::variant<MemberChanged, WriteFailed, HandoffStarted, HandoffEnded, Abandoned, ConnectionLost, MessageDropped>;

// One Abandoned event per actor type of the owed keys, types in ascending
// order, each type's keys in the order given.
std::vector<Event> abandoned(const std::vector<Entity>& owed);

}  // namespace tavox::node::events
