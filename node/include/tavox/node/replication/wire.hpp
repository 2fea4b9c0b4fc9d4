// The messages of the channel "replication" and their msgpack form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/handoff/messages.hpp"
#include "tavox/core/hold/messages.hpp"
#include "tavox/core/placement.hpp"
#include "tavox/core/replication/messages.hpp"
#include "tavox/core/wire.hpp"

namespace tavox::node::replication::wire {

namespace messages = tavox::core::replication::messages;
namespace handoff = tavox::core::handoff::messages;
namespace hold = tavox::core::hold;
using tavox::core::bytes::Bytes;
using tavox::core::bytes::ByteView;
using tavox::core::wire::Malformed;
using tavox::core::wire::Reading;
using tavox::core::wire::Result;
using tavox::core::wire::Writer;

using Message = std::variant<messages::Request, messages::Reply, handoff::Pull, hold::Message>;

// The kind name: "Prepare", "Promise", "PullRange", "Hold", ...
std::string_view kind_of(const Message& message);

// One msgpack value [kind, {fields}] appended to `out`, or, when a value in
// it is 2^32 bytes or more, the length refused and `out` as it was.
tavox::core::schema::msgpack::Written encode_into(const Message& message, Bytes& out);
// The same for a message whose values are known to fit (a refused length is
// a broken invariant).
Bytes encode(const Message& message);
// The message, or why the payload does not read; bytes after it are ignored.
Result<Message> decode(ByteView payload);

void pages_of(Writer& w, const messages::PageMap& pages);
Result<messages::PageMap> read_pages(Reading& r);
Result<messages::Names> read_names(Reading& r);

}  // namespace tavox::node::replication::wire
