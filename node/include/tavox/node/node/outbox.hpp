// What the node sends in bulk on "replication" waits here, per destination,
// while much is queued for that node already, and goes on as its connection
// drains: the parts of its owners' writes and requests, and the batches of
// key states its handoffs move. A state, or a range of keys, may be far
// larger than a connection queues (`net::limits::sending_limit`); sent at
// once it would end the connection. Answers to other nodes' requests do not
// come here: a peer that takes nothing of them has its connection ended.
//
// A message that begins its series anew (the first part of a write of a
// key, the first batch of a handoff stream) replaces what of the older one
// still waits here: the receiver discards what it got of that one when the
// newer begins, so a write or a handoff sent again never piles up.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "tavox/core/bytes.hpp"
#include "tavox/core/node.hpp"
#include "tavox/net/endpoint.hpp"
#include "tavox/node/instant.hpp"

namespace tavox::node::node {

class Outbox {
public:
    // What a newer message replaces the rest of: a write of a key, or a
    // handoff stream of a type (handed keys) or of a transfer (pulled ranges).
    struct Series {
        enum Kind : std::uint8_t { write, hand, range } kind;
        std::string actor;
        std::string key;
        std::uint64_t transfer = 0;
        bool operator==(const Series&) const = default;
    };

    // `room`: how much may wait for a node before more is held here.
    explicit Outbox(std::uint64_t room);

    // Sends `bytes` to `to` now when it has room, else holds a copy.
    // `fresh`: the message begins `series` anew.
    void put(const net::endpoint::Sending& sender, const core::node::NodeId& to, std::optional<Series> series,
             bool fresh, core::bytes::ByteView bytes);
    // Sends what each destination now has room for, in order.
    void pour(const net::endpoint::Sending& sender, instant::Instant now);
    // When to pour again: some time after the last pour while anything waits.
    std::optional<instant::Instant> due() const;

    bool empty() const { return held_ == 0; }
    // Whether nothing waits here for `to`.
    bool idle(const core::node::NodeId& to) const;
    // Bytes held here, for every destination.
    std::uint64_t bytes() const { return bytes_; }

private:
    struct Waiting {
        std::optional<Series> series;
        core::bytes::Bytes bytes;
    };
    struct Lane {
        std::deque<Waiting> waiting;
        // What may still go without a look at the backlog: what was free
        // at the last look, less what went since.
        std::uint64_t credit = 0;
    };

    // Sends from the front of the lane while it has room; false when
    // something still waits.
    bool drain(const net::endpoint::Sending& sender, const core::node::NodeId& to, Lane& lane);
    void look(const net::endpoint::Sending& sender, const core::node::NodeId& to, Lane& lane);

    std::uint64_t room_;
    std::unordered_map<core::node::NodeId, Lane> lanes_;
    std::uint64_t held_ = 0;   // messages waiting, all lanes
    std::uint64_t bytes_ = 0;  // their bytes
    std::optional<instant::Instant> poured_;
};

}  // namespace tavox::node::node
