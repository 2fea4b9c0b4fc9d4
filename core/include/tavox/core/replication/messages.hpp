// The messages of the per-key quorum protocol between the owner of a key and
// its replicas, and the copies of key states that a handoff moves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/versions.hpp"
#include "tavox/core/wire.hpp"

namespace tavox::core::replication::messages {

using node::NodeId;

// --- Versions ---

// The versions every message carries, and their bytes on this channel.
using versions::Epoch;
using versions::Stamp;

// {"round": uint, "node": NodeId}
void write_epoch(wire::Writer& w, const Epoch& epoch);
// {"epoch": {"round", "node"}, "version": uint}
void write_stamp(wire::Writer& w, const Stamp& stamp);
// nil, or ["Stamp", {...}] / ["Epoch", {...}]
void stamp_of(wire::Writer& w, const std::optional<Stamp>& stamp);
void epoch_of(wire::Writer& w, const std::optional<Epoch>& epoch);

// The bare maps: both fields required, in any order, unknown keys skipped.
wire::Result<Epoch> read_epoch(wire::Reading& r);
wire::Result<Stamp> read_stamp(wire::Reading& r);
// nil, or a two-element array of a text (its wording not compared) and the map.
wire::Result<std::optional<Stamp>> read_optional_stamp(wire::Reading& r);
wire::Result<std::optional<Epoch>> read_optional_epoch(wire::Reading& r);

// --- Pages ---

// A key's state: page name to bytes, in ascending bytewise order of the names.
using PageMap = std::map<std::string, bytes::Bytes>;
using Names = std::vector<std::string>;
// (page name, byte length), in page-name order.
using Sizes = std::vector<std::pair<std::string, std::uint64_t>>;

inline constexpr std::string_view active_page = "@active";
inline constexpr std::string_view deleted_page = "@deleted";

// The state of a deleted key: the single empty page "@deleted".
PageMap tombstone();
bool holds(const PageMap& pages, std::string_view name);

// --- Requests: owner to replica ---

struct Prepare {
    std::string actor, key;
    Epoch epoch;
    bool operator==(const Prepare&) const = default;
};

struct Accept {
    std::string actor, key;
    Stamp stamp;
    std::optional<Stamp> base;
    std::uint32_t part = 0;
    bool final = false;
    PageMap pages;
    Names dropped;
    bool operator==(const Accept&) const = default;
};

struct FetchPages {
    std::string actor, key;
    Epoch epoch;
    Names names;
    std::uint32_t part = 0;
    bool operator==(const FetchPages&) const = default;
};

struct Bury {
    std::string actor, key;
    Stamp stamp;
    NodeId node;
    bool operator==(const Bury&) const = default;
};

using Request = std::variant<Prepare, Accept, FetchPages, Bury>;

// --- Replies: replica to owner ---

struct Promise {
    std::string actor, key;
    Epoch epoch;
    NodeId replica;
    std::optional<Stamp> accepted;
    Sizes sizes;
    PageMap pages;
    bool receiving = false;
    bool operator==(const Promise&) const = default;
};

struct Rejected {
    std::string actor, key;
    NodeId replica;
    Epoch promised;
    bool operator==(const Rejected&) const = default;
};

struct Pages {
    std::string actor, key;
    Epoch epoch;
    std::optional<Stamp> accepted;
    std::uint32_t part = 0;
    bool final = false;
    PageMap pages;
    bool operator==(const Pages&) const = default;
};

struct Accepted {
    std::string actor, key;
    Stamp stamp;
    NodeId replica;
    bool receiving = false;
    bool operator==(const Accepted&) const = default;
};

struct NeedFull {
    std::string actor, key;
    Stamp stamp;
    NodeId replica;
    bool operator==(const NeedFull&) const = default;
};

struct Buried {
    std::string actor, key;
    Stamp stamp;
    NodeId replica;
    bool receiving = false;
    bool operator==(const Buried&) const = default;
};

using Reply = std::variant<Promise, Rejected, Pages, Accepted, NeedFull, Buried>;

// One part of one key's replicated state, as a handoff moves it.
struct Copy {
    std::string key;
    std::optional<Stamp> accepted;
    std::optional<Epoch> promised;
    PageMap pages;
    std::uint32_t part = 0;
    bool final = false;
    bool operator==(const Copy&) const = default;
};

// The variant names, as the wire writes them.
std::string_view kind_of(const Request& request);
std::string_view kind_of(const Reply& reply);

inline const std::string& actor_of(const Request& m) {
    return std::visit([](const auto& v) -> const std::string& { return v.actor; }, m);
}
inline const std::string& key_of(const Request& m) {
    return std::visit([](const auto& v) -> const std::string& { return v.key; }, m);
}
inline const std::string& actor_of(const Reply& m) {
    return std::visit([](const auto& v) -> const std::string& { return v.actor; }, m);
}
inline const std::string& key_of(const Reply& m) {
    return std::visit([](const auto& v) -> const std::string& { return v.key; }, m);
}

// The node a request says it comes from: the epoch's node, the stamp's epoch
// node, or the burying node. Replies go there, so only that node may send it.
const NodeId& sender_of(const Request& request);

// Honest rounds and versions grow by one a prepare or a write, so they stay
// far below this limit. A value near the top of its range would make an
// owner wrap, or leave it no room to outbid and so refuse the key forever.
// Replicas and owners share the one limit: a replica takes no request, and
// an owner no reply, with a round or version at or above it, so nothing a
// replica promised is out of an owner's reach.
inline constexpr std::uint64_t round_limit = std::uint64_t(1) << 63;

// Below the limit, a round from here up is taken only one above the highest
// round a replica holds for the key. Honest owners, each a round above the
// last, never come near it; a peer that jumps to just below it leaves every
// owner the 2^62 rounds above to outbid it in, and can climb them only one
// prepare at a time.
inline constexpr std::uint64_t steep_from = std::uint64_t(1) << 62;

bool at_top(const Epoch& epoch);
bool at_top(const Stamp& stamp);
// What a replica takes, and what it takes over from a handoff.
bool at_top(const Request& request);
bool at_top(const Copy& copy);
// What an owner takes.
bool at_top(const Reply& reply);

}  // namespace tavox::core::replication::messages
