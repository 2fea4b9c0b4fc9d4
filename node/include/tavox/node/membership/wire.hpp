// The messages of the channel "membership" and their msgpack form: every
// message names its sender (a member by its full record, a client by its
// node id) and carries one body of fifteen kinds.
#pragma once

#include <string_view>
#include <variant>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/membership/broadcast.hpp"
#include "tavox/core/membership/table.hpp"
#include "tavox/core/membership/views.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/schema/msgpack.hpp"

namespace tavox::node::membership::wire {

using core::bytes::Bytes;
using core::bytes::ByteView;
using core::membership::table::Record;
using core::node::NodeId;
using core::schema::msgpack::Malformed;
using core::schema::msgpack::Result;

// A full member sends its own record; a client only its node id.
using Sender = std::variant<Record, NodeId>;

// Anti-entropy: every record the sender knows (empty from a client).
struct Sync {
    std::vector<Record> records;
    bool operator==(const Sync&) const = default;
};
struct SyncReply {
    std::vector<Record> records;
    bool operator==(const SyncReply&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Ack {
    bool operator==(const Ack&) const = default;
};

using Body = std::variant<core::membership::views::View, core::membership::broadcast::Broadcast, Sync, SyncReply,
                          Ping, Ack>;

struct Message {
    Sender sender;
    Body body;

    // The node the message says it comes from: the id itself, or the record's
    // node. A receiver compares it with the node the transport saw sending.
    const NodeId& from() const;
    // Whether the sender is a full member (named by its record).
    bool from_member() const { return std::holds_alternative<Record>(sender); }

    bool operator==(const Message&) const = default;
};

// The kind the body is written under: "Gossip", "Join", "Sync", ...
std::string_view kind_of(const Body& body);

// ["Message", {"sender": [...], "body": [kind, {fields}]}] appended to `out`,
// or, when a value in it is 2^32 bytes or more, the length refused and `out`
// as it was.
core::schema::msgpack::Written encode_into(const Message& message, Bytes& out);
// The same for a message whose values are known to fit (a refused length is
// a broken invariant).
Bytes encode(const Message& message);
// Appends one record map {"node", "incarnation", "status", "types"}.
void record(Bytes& out, const Record& r);
// The message, or why it does not read; bytes after the message are not examined.
Result<Message> decode(ByteView payload);
// One record map at the reader's position; the reader is left after it.
Result<Record> read_record(core::schema::msgpack::Reader& reader);

}  // namespace tavox::node::membership::wire
