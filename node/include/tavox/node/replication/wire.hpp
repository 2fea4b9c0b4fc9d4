// The messages of the channel "replication" and their msgpack form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/handoff/messages.hpp"
#include "tavox/core/placement.hpp"
#include "tavox/core/replication/messages.hpp"
#include "tavox/core/wire.hpp"

namespace tavox::node::replication::wire {

namespace messages = tavox::core::replication::messages;
namespace handoff = tavox::core::handoff::messages;
using tavox::core::bytes::Bytes;
using tavox::core::bytes::ByteView;
using tavox::core::wire::Malformed;
using tavox::core::wire::Reading;
using tavox::core::wire::Result;
using tavox::core::wire::Writer;

using Message = std::variant<messages::Request, messages::Reply, handoff::Pull>;

// The kind name: "Prepare", "Promise", "PullRange", ...
std::string_view kind_of(const Message& message);

// One msgpack value [kind, {fields}]; never fails.
Bytes encode(const Message& message);
// The message, or why the payload does not read; bytes after it are ignored.
Result<Message> decode(ByteView payload);

// Every field the format knows, gathered before the kind picks its own.
struct Fields {
    std::string actor, key;
    std::optional<messages::Epoch> epoch, promised;
    std::optional<messages::Stamp> stamp, base, accepted;
    std::optional<tavox::core::node::NodeId> replica, node;
    messages::PageMap pages;
    messages::Names names, dropped;
    messages::Sizes sizes;
    std::vector<tavox::core::placement::Range> ranges;
    std::vector<messages::Copy> keys;
    // "keys" of a TookKeys: key texts, not copies.
    messages::Names key_names;
    std::uint64_t transfer = 0, stream = 0;
    std::uint32_t part = 0;
    bool final = false, receiving = false;
};

void pages_of(Writer& w, const messages::PageMap& pages);
Result<messages::PageMap> read_pages(Reading& r);
Result<messages::Names> read_names(Reading& r);

}  // namespace tavox::node::replication::wire
