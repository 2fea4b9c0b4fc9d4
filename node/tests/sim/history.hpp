// What clients and activations saw of each key in a simulated run, and the
// checks a correct cluster must pass: every key's history linearizable as a
// register of whole states, and no owner confirming a write past the point
// where a later owner had fenced it.
//
// A read an activation answers from its memory carries the stamp of the
// state it holds. Such a read is stale when a write of a later stamp had
// been confirmed before the read was made: another owner took the key while
// this one had not yet heard of it (a known limit: reads take no lease).
// Stale reads are counted apart and left out of the linearizability check;
// every other anomaly is a violation.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavox/core/node.hpp"
#include "tavox/core/replication/messages.hpp"

namespace tavox::test::world {

using core::node::Entity;
using core::replication::messages::PageMap;
using core::replication::messages::Stamp;

// A register's value: a whole state, or none for a key that is missing or deleted.
using Value = std::optional<PageMap>;

inline constexpr std::uint64_t forever = std::numeric_limits<std::uint64_t>::max();

struct Op {
    Entity key;
    bool write = false;
    Value value;
    // Points in the run's order of events; `ret` is `forever` for a write
    // whose outcome is unknown (it failed or was never answered).
    std::uint64_t call = 0, ret = forever;
    double call_time = 0, ret_time = 0;
    std::string who;
    bool open = true;  // not answered yet
    bool failed = false;
    // A read from an activation's memory: the stamp of the state it holds.
    std::optional<Stamp> as_of;
};

struct Verdict {
    std::vector<std::string> violations;
    // Reads from memory that a write confirmed elsewhere had overtaken.
    std::size_t stale = 0;
};

class History {
public:
    // The next point of the run's order; every call and return takes one.
    std::uint64_t tick() { return ++clock_; }
    void time(double now) { now_ = now; }

    std::size_t call(Entity key, bool write, Value value, std::string who);
    // A read's observed value, with the stamp of the activation's state it
    // was answered from; a write's success.
    void done(std::size_t op, Value observed = std::nullopt, std::optional<Stamp> as_of = std::nullopt);
    // A read that saw nothing, or a write whose effect is unknown.
    void failed(std::size_t op);
    // The operation turned out to be a read.
    void as_read(std::size_t op) { ops_.at(op).write = false; }
    // A read observed between points `call` and now.
    void read(Entity key, std::uint64_t call, double call_time, Value value, std::string who);
    // A write of `stamp` called at point `call` was confirmed now; a
    // deletion's tombstone, or a state.
    void confirmed(const Entity& key, const Stamp& stamp, std::uint64_t call, bool deletion = false);
    // A replica forgot the key's buried deletion now, its promises with it:
    // rounds of the key start over after it.
    void buried(const Entity& key) { buried_[key].push_back(tick()); }

    // Every violation found, each a sentence naming the key and the ops,
    // and the stale reads.
    Verdict check() const;

    std::size_t reads() const;
    std::size_t writes() const;
    const std::vector<Op>& ops() const { return ops_; }

    struct Confirmation {
        Stamp stamp;
        std::uint64_t call, ret;
        bool deletion = false;
    };
    const std::vector<Confirmation>& confirmations(const Entity& key) const {
        static const std::vector<Confirmation> none;
        auto it = confirmed_.find(key);
        return it == confirmed_.end() ? none : it->second;
    }

private:

    std::vector<std::string> linearizable(const Entity& key, std::vector<Op> ops) const;
    bool stale(const Op& read) const;
    std::vector<std::string> fenced(const Entity& key, const std::vector<Confirmation>& confirmed) const;

    std::uint64_t clock_ = 0;
    double now_ = 0;
    std::vector<Op> ops_;
    std::map<Entity, std::vector<Confirmation>> confirmed_;
    std::map<Entity, std::vector<std::uint64_t>> buried_;
};

// A state as text, for messages: page names and sizes.
std::string show(const Value& value);

}  // namespace tavox::test::world
