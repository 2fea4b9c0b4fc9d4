// The leading side of the per-key quorum protocol: takes a key at its
// replicas under a new epoch, decides its state from their promises and the
// durable store's record, and writes new states and deletions under the
// type's write level. Pure: every call returns what to send and what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tavox/core/durability.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/replication/messages.hpp"
#include "tavox/core/store.hpp"

namespace tavox::core::replication::owner {

using messages::Epoch;
using messages::Names;
using messages::PageMap;
using messages::Reply;
using messages::Request;
using messages::Sizes;
using messages::Stamp;
using node::NodeId;

enum class Level : std::uint8_t { one, majority, all };

// The actor type's `durable` setting: none, every write, or a delay.
using durability::EveryWrite;
using Durable = std::optional<durability::Setting>;

using Send = node::Send<Request>;
using Sends = std::vector<Send>;

struct Written {
    Names dropped;  // names the write removes, in name order
    Stamp stamp;
    std::optional<Stamp> base;
    PageMap pages;    // the whole new state
    PageMap changed;  // pages new or different since the base state
};

struct Promised {
    Sizes sizes;
    NodeId replica;
    std::optional<Stamp> accepted;
    PageMap pages;
    bool receiving = false;
};

struct Write {
    PageMap pages;
};
struct Delete {};
using Pending = std::variant<Write, Delete>;

struct Wanted {};
struct Asked {};
struct Loaded {
    std::optional<store::Stored> record;
};
using Lookup = std::variant<Wanted, Asked, Loaded>;

struct Preparing {
    std::optional<PageMap> initial;
    std::optional<Pending> pending;
    Lookup lookup;
    std::map<NodeId, Promised> promises;
    std::uint64_t count = 1;
};

struct Fetching {
    Names names;
    // The lengths the source announced for them: the fetched pages never grow past these.
    Sizes sizes;
    Stamp stamp;
    NodeId source;
    PageMap pages;
    std::uint32_t part = 0;
    bool store = false;
};

struct Writing {
    Written written;
    std::set<NodeId> confirmed;  // accepted while not receiving the key by a handoff
    std::set<NodeId> accepted;
    bool store = false;
    std::optional<bool> activation;  // the write-back of an activation, with its `created`
    bool missing = false;            // the write-back of a deletion an activation found
};

using Phase = std::variant<Preparing, Fetching, Writing>;

struct Activated {
    PageMap state;
    bool created = false;
    bool operator==(const Activated&) const = default;
};
struct Missing {
    bool operator==(const Missing&) const = default;
};
struct Saved {
    bool operator==(const Saved&) const = default;
};
struct Fenced {
    bool operator==(const Fenced&) const = default;
};
struct Insufficient {
    bool operator==(const Insufficient&) const = default;
};
using Outcome = std::variant<Activated, Missing, Saved, Fenced, Insufficient>;

// The variant name; Activated adds {state: ..., created: ...}.
std::string debug(const Outcome& outcome);

struct TooLarge {
    std::string message;
};

struct Effects {
    Sends messages;
    std::optional<store::Storage> storage;
    std::optional<Outcome> outcome;
    bool empty() const { return messages.empty() && !storage && !outcome; }
};

// The greatest accepted stamp among the promises; none when none has one.
std::optional<Stamp> latest_of(const std::map<NodeId, Promised>& promises);

std::uint64_t write_quorum(Level level, std::uint64_t replicas);
std::uint64_t read_quorum(Level level, std::uint64_t replicas);

struct Owner {
    std::string actor, key;
    std::vector<NodeId> replicas;
    Epoch epoch;
    std::uint64_t round = 0;
    std::uint64_t version = 0;
    std::optional<std::uint64_t> renew;
    std::optional<Written> last;
    std::optional<Written> sent;
    std::optional<Phase> phase;
    // A prepare round under `epoch` reached its decision: only then may writes
    // go out under it, for a round that did not may have lost to another owner.
    bool decided = false;
    // The count of the last prepare round, for a round a write must run.
    std::uint64_t counted = 1;
    Durable durable;
    std::uint64_t budget = 0;
    std::uint64_t write_quorum = 1, read_quorum = 1;

    static Owner new_(std::string actor, std::string key, NodeId node, std::vector<NodeId> replicas, Level level,
                      std::uint64_t budget, std::uint64_t round, Durable durable);

    std::expected<Sends, TooLarge> activate(std::optional<PageMap> initial, std::uint64_t count);
    std::expected<Sends, TooLarge> save(PageMap pages);
    std::expected<Sends, TooLarge> next(PageMap pages);
    Sends delete_();
    // A reply from the envelope's sender `from`.
    Effects receive(const Reply& reply, const NodeId& from);
    Effects decide(bool late);
    Effects loaded(std::optional<store::Stored> record);
    Sends prepare(std::optional<PageMap> initial, std::uint64_t count, Lookup lookup, std::optional<Pending> pending);

    bool preparing() const { return phase && std::holds_alternative<Preparing>(*phase); }
    // The write-back of a take that every replica accepted while some of
    // them still received the key by a handoff: it waits to be run again.
    bool held_back() const;

private:
    std::optional<TooLarge> check(const PageMap& pages) const;
    Sends following(PageMap pages);
    bool waiting(Pending write);
    Effects commit(PageMap pages, std::optional<Stamp> base, bool created, bool store);
    // The version of this epoch's first write over `base`.
    std::uint64_t after(const Stamp& base) const;
    Effects gone(const Stamp& latest, bool store);
    Sends write(PageMap pages, std::optional<Stamp> base, const PageMap* previous, std::optional<bool> activation,
                bool store);
    std::vector<messages::Accept> parts(const Written& written, bool full) const;
    Sends fetch() const;
    Effects end(Outcome outcome);
    bool replica(const NodeId& node) const;
};

}  // namespace tavox::core::replication::owner
