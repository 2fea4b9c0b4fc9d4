// An entity's state as the durable store keeps it: the 32-byte version and the
// ["State", {"pages": [[name, bin], ...]}] record, what an activation starts
// from, the store operations the node hands its host, and the local store of
// a node without a cluster.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/schema/msgpack.hpp"
#include "tavox/core/versions.hpp"

namespace tavox::core::store {

using versions::Stamp;
using schema::msgpack::Malformed;
using schema::msgpack::Result;

// The pages of a key by name, in ascending bytewise order of the names.
using Pages = std::map<std::string, bytes::Bytes>;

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
    static Result<Stored> read(bytes::ByteView version, std::optional<bytes::ByteView> state);

    // The "State" record of the pages, or nothing for a deletion.
    std::optional<bytes::Bytes> state() const;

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

// What a store operation gave: success with the record a load read (none for
// a key the store does not hold, and for saves and forgets), or the store's
// error text.
using Carried = std::expected<std::optional<Stored>, std::string>;

// The failure text of a store operation that passed its time limit, "it did
// not answer within 2.5 s": the seconds in plain decimal notation with the
// fewest digits that read back as the same 64-bit float, never an exponent.
std::string unanswered(double seconds);
std::string unanswered(std::chrono::nanoseconds limit);

// --- The local store ---

// The states of the keys of a node without a cluster, kept in memory and
// flushed to the durable store by their owner. It issues the stamps of such a
// node: the epoch node has no address and a zero incarnation.

// One key's record.
struct Entry {
    Pages pages;
    // 1 for a key created here, the stored round plus 1 for a restored one.
    std::uint64_t round = 1;
    // Writes in this round.
    std::uint64_t version = 0;
    // An activation holds the key.
    bool active = false;
    // The last write was a deletion.
    bool deleted = false;

    Stamp stamp() const;
    bool operator==(const Entry&) const = default;
};

struct Kept {
    std::string actor;
    std::string key;
    bool deleted = false;
    bool operator==(const Kept&) const = default;
};

// No lock of its own: its owner keeps it behind a mutex.
class LocalStore {
public:
    // The state an activation of the key starts from: the kept entry, else the
    // durable record, else the fresh pages; nothing when there is none to
    // start from. An answered key's entry holds that state and is active.
    std::optional<Held> restore(std::string_view actor, std::string_view key, std::optional<Stored> record,
                                std::optional<Pages> fresh);
    // A committed write or deletion; the stamp it is kept under.
    Stamp write(std::string_view actor, std::string_view key, Pages pages, bool active, bool deleted);
    // The key's state as the durable store is to keep it, when there is an entry.
    std::optional<Stored> stored(std::string_view actor, std::string_view key) const;
    // The durable store dropped the deletion at `stamp`: forget it, unless
    // the key was written since.
    void purge(std::string_view actor, std::string_view key, const Stamp& stamp);
    void delete_(std::string_view actor, std::string_view key);
    bool knows(std::string_view actor, std::string_view key) const;
    // Every entry, in no particular order.
    std::vector<Kept> kept() const;

    // The key's entry, if any.
    const Entry* find(std::string_view actor, std::string_view key) const;

private:
    using Key = std::pair<std::string, std::string>;
    using KeyView = std::pair<std::string_view, std::string_view>;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(KeyView k) const;
        std::size_t operator()(const Key& k) const { return (*this)(KeyView(k.first, k.second)); }
    };
    struct Equal {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return std::string_view(a.first) == std::string_view(b.first) &&
                   std::string_view(a.second) == std::string_view(b.second);
        }
    };

    Entry* lookup(std::string_view actor, std::string_view key);

    std::unordered_map<Key, Entry, Hash, Equal> entries_;
};

}  // namespace tavox::core::store
