// The store requests the replication service hands to its host: loads of a
// durable type's record, saves of confirmed writes and the forgetting of
// buried deletions, each numbered so that the host's answer finds its waiter
// (`Requests`); the service continues what each answer ends.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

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

// The requests made and not yet handed to the host, and those whose answer
// is awaited, by id.
class Requests {
public:
    // A new request for `key`: its id.
    std::uint64_t ask(const Entity& key, core::store::Storage storage, Duration limit, Awaited awaited);
    // What the answer to `id` continues; none for an id not awaited (answered already).
    std::optional<Awaited> answered(std::uint64_t id);
    // The requests made since the last call, for the host.
    std::vector<Storing> taken() { return std::exchange(made_, {}); }

private:
    std::vector<Storing> made_;
    std::unordered_map<std::uint64_t, Awaited> awaited_;
    std::uint64_t last_ = 0;
};

}  // namespace tavox::node::replication::service
