// The channels "actors" and "replies": commands routed to the owners of their
// keys, bounced back by a node that does not own the key, cancels of requests,
// and the answers to asks. Each message is one msgpack value [name, {fields}];
// readers take the fields in any order and skip those they do not know.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tavox/core/bytes.hpp"
#include "tavox/core/mailbox.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/outcome.hpp"
#include "tavox/core/wire.hpp"

namespace tavox::node::routing::wire {

using core::bytes::Bytes;
using core::bytes::ByteView;
using core::mailbox::Command;
using core::node::NodeId;
using core::node::Target;
using core::outcome::Outcome;
using core::wire::Malformed;
using core::wire::Reading;
using core::wire::Result;

// A command on its way to the owner of its key. `origin` is the node that
// first routed it; `attempt` counts its wrong-owner retries from 1.
struct Routed {
    Command command;
    NodeId origin;
    std::uint32_t attempt = 1;
    bool operator==(const Routed&) const = default;
};

// A routed command sent back to its origin by a node that does not own its key.
struct WrongOwner {
    Routed routed;
    bool operator==(const WrongOwner&) const = default;
};

// Cancels one request (the reply slot `request`) at the owner of actor/key.
struct Cancel {
    std::string actor;
    std::string key;
    Target request;
    bool operator==(const Cancel&) const = default;
};

using Message = std::variant<Routed, WrongOwner, Cancel>;

// The actor type and key a message is about.
std::pair<const std::string&, const std::string&> entity(const Message& message);
std::pair<const std::string&, const std::string&> entity(const Command& command);

Bytes encode(const Message& message);
// The same, appended to `out` (a buffer the caller reuses).
void encode_into(const Message& message, Bytes& out);
// The message, or why it does not read; bytes after it are ignored.
Result<Message> decode(ByteView payload);
// The same from a payload given up to it: a delivery's message takes the
// payload's buffer rather than a copy.
Result<Message> decode(Bytes&& payload);
// A Routed from the reader standing at its map.
Result<Routed> read_routed(Reading& reader);

Bytes encode_answer(std::int64_t id, const Outcome& outcome);
void encode_answer_into(std::int64_t id, const Outcome& outcome, Bytes& out);
Result<std::pair<std::int64_t, Outcome>> decode_answer(ByteView payload);
// The same from a payload given up to it: a value's data takes the payload's
// buffer rather than a copy.
Result<std::pair<std::int64_t, Outcome>> decode_answer(Bytes&& payload);

// The largest size the command takes on "actors": as a wrong-owner answer
// with the widest attempt. A command that fits never grows past a limit later.
std::uint64_t routed_size(const Command& command, const NodeId& origin);
// The size of the reply `encode_answer` writes, without copying its data.
std::uint64_t answer_size(std::int64_t id, const Outcome& outcome);

}  // namespace tavox::node::routing::wire
