// The store requests the replication service hands to its host: loads of a
// durable type's record, saves of confirmed writes and the forgetting of
// buried deletions, each numbered so that the host's answer finds its waiter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tavox/core/node.hpp"
#include "tavox/core/store.hpp"
#include "tavox/node/instant.hpp"

namespace tavox::node::replication::service {

using core::node::Entity;
using core::store::Stamp;
using core::store::Stored;
using instant::Duration;
using instant::Instant;

// One request to the host's store; the host answers it with its id.
struct Storing {
    core::store::Storage storage;
    std::string actor, key;
    // How long the host gives the store operation.
    Duration limit{};
    std::uint64_t id = 0;
    bool operator==(const Storing&) const = default;
};

// The host's answer: success with the record a load read (none for a key the
// store does not hold, and for saves and drops), or the store's error text.
using core::store::Carried;

namespace awaited {
// An activation waits for the key's record.
struct Load {
    Entity key;
};
// A confirmed record is being saved; `delay` is the type's save delay when
// the save came from a type with one.
struct Save {
    Stored record;
    Entity key;
    std::optional<Duration> delay;
};
// A burial waits for the store to forget a deleted key's record.
struct Forget {
    Entity key;
    Stamp stamp;
};
}  // namespace awaited

// What a request's answer continues.
using Awaited = std::variant<awaited::Load, awaited::Save, awaited::Forget>;

}  // namespace tavox::node::replication::service
