// Prepares and writes for keys this node does not keep. They make no entry
// in its replica; yet the owner that sent them may see a ring this node has
// not learned yet, one on which this node keeps the key, and have counted on
// what it sent reaching every replica it names. They are held aside here, in
// a replica of their own whose answers count nowhere, and what it holds for a
// key moves into the node's replica once the node keeps the key: its promise
// and its newest write, as a handoff would bring them. Without it, a node
// whose view lagged took a key without the write it had been sent, and
// without the promise that bars an older owner's write.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavox/core/replication/replica.hpp"

namespace tavox::node::node {

class Unkept {
public:
    using Replica = core::replication::replica::Replica;
    using NodeId = core::node::NodeId;
    // Whether this node keeps the key now.
    using Keeps = std::function<bool(std::string_view actor, std::string_view key)>;

    // `room`: how many bytes (names and pages) are held at most; past it,
    // or past `limit` keys, the key held longest goes.
    explicit Unkept(std::uint64_t room) : room_(room) {}

    static constexpr std::size_t limit = 65'536;

    // Takes a prepare or a write for a key `replica` does not keep; its
    // answer, marked receiving (it counts toward no quorum).
    std::optional<core::replication::messages::Reply> hold(const core::replication::messages::Request& request, const Replica& replica, const NodeId& from);
    // Moves what is held for the key into `replica`.
    void settle(std::string_view actor, std::string_view key, Replica& replica);
    // Moves every key held that this node keeps now into `replica`.
    void settle(Replica& replica, const Keeps& keeps);

    std::size_t size() const { return held_.size(); }

private:
    using Name = std::pair<std::string, std::string>;
    void move(const Name& name, Replica& replica);

    std::optional<Replica> aside_;
    // The cost of each key held, and the keys by when they came.
    std::map<Name, std::uint64_t, std::less<>> held_;
    std::deque<Name> order_;
    std::uint64_t room_;
    std::uint64_t bytes_ = 0;
};

}  // namespace tavox::node::node
