// What clients and activations saw of each key in a simulated run, and the
// check a correct cluster must pass: every key's history linearizable as a
// register of whole states. It judges from outside, by what callers were
// told alone: a write counts as confirmed when its caller heard so, and a
// read by the state it returned. Every write the simulation makes writes a
// state of its own, so a state names the write that made it.
//
// A read that returns a state a later write had overtaken (one called after
// the read's state was confirmed, and confirmed itself before the read was
// made) is stale; it is a violation like any other, and counted apart too,
// as the figure the soaks print.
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
};

struct Verdict {
    std::vector<std::string> violations;
    // Reads that returned a state a confirmed write had overtaken.
    std::size_t stale = 0;
};

class History {
public:
    // The next point of the run's order; every call and return takes one.
    std::uint64_t tick() { return ++clock_; }
    void time(double now) { now_ = now; }

    std::size_t call(Entity key, bool write, Value value, std::string who);
    // A read's observed value; a write's success.
    void done(std::size_t op, Value observed = std::nullopt);
    // A read that saw nothing, or a write whose effect is unknown.
    void failed(std::size_t op);
    // The operation turned out to be a read.
    void as_read(std::size_t op) { ops_.at(op).write = false; }
    // A read observed between points `call` and now.
    void read(Entity key, std::uint64_t call, double call_time, Value value, std::string who);

    // Every violation found, each a sentence naming the key and the ops,
    // and the stale reads.
    Verdict check() const;
    // Whether a replica that holds `value` of the key once every client has
    // stopped lacks a write its caller was told was confirmed: its state is
    // that of a write confirmed before the last confirmed write was made.
    // The text of the fault, if so.
    std::optional<std::string> behind(const Entity& key, const Value& value) const;

    std::size_t reads() const;
    std::size_t writes() const;
    const std::vector<Op>& ops() const { return ops_; }

private:
    std::vector<std::string> linearizable(const Entity& key, std::vector<Op> ops) const;
    // The reads of the key's ops that returned an overtaken state.
    std::size_t stale(const std::vector<Op>& ops) const;

    std::uint64_t clock_ = 0;
    double now_ = 0;
    std::vector<Op> ops_;
};

// A state as text, for messages: page names and sizes.
std::string show(const Value& value);

}  // namespace tavox::test::world
