// An entity's state as the durable store keeps it: the 32-byte version and the
// ["State", {"pages": [[name, bin], ...]}] record, what an activation starts
// from, and the store operations the node hands its host.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "tavox/core/bytes.hpp"
#include "tavox/core/replication/messages/stamp.hpp"
#include "tavox/core/schema/msgpack.hpp"

namespace tavox::core::store {

using replication::messages::Stamp;
using schema::msgpack::Malformed;
using schema::msgpack::Result;

// The pages of a key by name, in ascending bytewise order of the names.
using Pages = std::map<std::string, Bytes>;

// Round (big-endian), the epoch node's incarnation, version (big-endian):
// comparing these bytes compares the versions.
using Version = std::array<std::uint8_t, 32>;

// The 32-byte version of a stamp; the address of the epoch node is not kept.
Version version(const Stamp& stamp);

struct Stored {
    std::optional<Pages> pages;  // absent for a deleted key
    Stamp stamp;

    bool operator==(const Stored&) const = default;

    // A record as the store gave it back: the version must be exactly 32 bytes,
    // the state (absent for a deletion) a "State" record. Bytes after the
    // record are not examined.
    static Result<Stored> read(ByteView version, std::optional<ByteView> state);

    // The "State" record of the pages, or nothing for a deletion.
    std::optional<Bytes> state() const;

    Version version() const { return store::version(stamp); }
};

// The state an activation starts from.
struct Held {
    Pages pages;
    // The number under which the replicas hold the key for this activation;
    // its commits present it. The local store gives 0.
    std::uint64_t ticket = 0;
    // The pages are the fresh initial state rather than a kept one.
    bool created = false;

    bool operator==(const Held&) const = default;
};

namespace operations {

// Read the key's record; actor and key travel beside the operation.
struct Load {
    bool operator==(const Load&) const = default;
};
// Keep a record (its pages absent for a deletion).
struct Save {
    Stored stored;
    bool operator==(const Save&) const = default;
};
// Forget the key's record at this version (a buried or dropped deletion).
struct Forget {
    Stamp stamp;
    bool operator==(const Forget&) const = default;
};

}  // namespace operations

// A store operation of a request the node hands its host.
struct Storage : std::variant<operations::Load, operations::Save, operations::Forget> {
    using Load = operations::Load;
    using Save = operations::Save;
    using Forget = operations::Forget;
    using variant::variant;
};

}  // namespace tavox::core::store
