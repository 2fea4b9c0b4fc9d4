// A few replication services on one fake clock, their messages carried by
// hand through the real codec: enough to drive one service's operations,
// store requests and burials to every edge of their rules.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavox/node/replication/service/replication.hpp"
#include "tavox/node/replication/wire.hpp"

namespace tavox::test::replication_service {

namespace svc = node::replication::service;
namespace own = core::replication::owner;
namespace msg = core::replication::messages;
namespace wire = node::replication::wire;
namespace events = node::events;
using core::bytes::Bytes;
using core::node::Entity;
using core::node::NodeId;
using core::store::Stored;
using msg::PageMap;
using svc::Around;
using svc::Replication;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Instant = node::instant::Instant;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What a one-shot reply received: its value, or that it was dropped unanswered.
template <class T>
struct Slot {
    struct State {
        std::optional<T> value;
        bool closed = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    svc::Answer<T> answer() {
        struct Closer {
            std::shared_ptr<State> s;
            ~Closer() {
                if (s && !s->value) s->closed = true;
            }
        };
        auto closer = std::make_unique<Closer>();
        closer->s = state;
        return [c = std::move(closer)](T v) mutable { c->s->value = std::move(v); };
    }
    bool answered() const { return state->value.has_value(); }
    bool closed() const { return state->closed; }
    const T& value() const { return *state->value; }
};

struct Rig {
    Instant now = Instant{} + std::chrono::hours(1);
    std::vector<NodeId> ids;
    std::vector<std::unique_ptr<Replication>> nodes;
    std::set<std::size_t> silent;     // what is sent to or by them is lost
    std::set<std::size_t> receiving;  // still receiving every key by a handoff
    // Messages lost on their way besides those of silent nodes: (kind, to) -> lost.
    std::function<bool(std::string_view, std::size_t)> lost;
    // Requests a node takes while receiving the key, besides all those of `receiving`: (kind, to).
    std::function<bool(std::string_view, std::size_t)> receives;
    std::vector<svc::Storing> stores;
    std::vector<events::Event> events;
    std::vector<std::pair<std::string, std::size_t>> sent;  // (kind, to)

    explicit Rig(std::size_t n = 3, nanoseconds write_timeout = seconds(5), nanoseconds burial = seconds(30),
                 std::uint64_t budget = 1000) {
        for (std::size_t i = 0; i < n; ++i) {
            NodeId id;
            id.address = "10.0.0." + std::to_string(i + 1) + ":7000";
            id.incarnation.fill(std::uint8_t(i + 1));
            ids.push_back(id);
            nodes.push_back(std::make_unique<Replication>(id, budget, write_timeout, burial, [this] { return now; }));
        }
    }

    Replication& at(std::size_t i) { return *nodes[i]; }
    std::size_t index(const NodeId& id) const {
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) return i;
        ADD_FAILURE() << "no such node";
        return 0;
    }

    Around around(own::Level level = own::Level::majority, own::Durable durable = {},
                  std::optional<nanoseconds> timeout = {}) const {
        return Around{ids, timeout, durable, ids.size(), level};
    }

    // Carries every queued message, and the answers they bring, until none is left.
    void pump() {
        for (bool moved = true; moved;) {
            moved = false;
            for (std::size_t from = 0; from < nodes.size(); ++from) {
                auto& node = *nodes[from];
                for (auto& s : node.storing()) stores.push_back(std::move(s));
                for (auto& e : node.events()) events.push_back(std::move(e));
                node.lay(now);
                for (auto& out : node.outgoing()) {
                    moved = true;
                    std::size_t to = index(out.to);
                    sent.emplace_back(std::string(wire::kind_of(out.message)), to);
                    if (silent.contains(from) || silent.contains(to)) continue;
                    if (lost && lost(wire::kind_of(out.message), to)) continue;
                    auto decoded = wire::decode(wire::encode(out.message));
                    if (!decoded) {
                        ADD_FAILURE() << "a message did not decode";
                        continue;
                    }
                    std::optional<NodeId> sender;
                    if (from != to) sender = ids[from];
                    bool getting = receiving.contains(to) || (receives && receives(wire::kind_of(out.message), to));
                    if (auto* q = std::get_if<msg::Request>(&*decoded))
                        nodes[to]->request(*q, getting, sender);
                    else if (auto* r = std::get_if<msg::Reply>(&*decoded))
                        nodes[to]->answer(*r, sender);
                }
            }
        }
    }

    // The node task's deadline pass on every node, then the messages.
    void pass(const std::function<std::optional<Around>(std::size_t, const Entity&)>& where = {}) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            auto& node = *nodes[i];
            for (const auto& key : node.fired(now)) {
                auto a = where ? where(i, key) : std::optional(around());
                if (a) node.again(key, *a);
            }
            for (const auto& key : node.burying(now)) {
                auto a = where ? where(i, key) : std::optional(around());
                if (a) node.bury(key, a->replicas, a->durable.has_value());
            }
        }
        pump();
    }

    // Moves the clock on in steps no longer than `step`, with a pass at every
    // instant a service asked for on the way.
    void advance(nanoseconds by, const std::function<std::optional<Around>(std::size_t, const Entity&)>& where = {}) {
        const Instant end = now + by;
        for (;;) {
            std::optional<Instant> next;
            for (auto& n : nodes) {
                auto d = n->due();
                if (d && (!next || *d < *next)) next = d;
            }
            if (!next || *next > end) break;
            now = std::max(now, *next);
            pass(where);
        }
        now = end;
        pass(where);
    }

    std::size_t count(std::string_view kind) const {
        std::size_t n = 0;
        for (const auto& [k, _] : sent) n += k == kind;
        return n;
    }

    // The events of one kind so far.
    template <class E>
    std::vector<E> of() const {
        std::vector<E> out;
        for (const auto& e : events)
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
};

}  // namespace tavox::test::replication_service
