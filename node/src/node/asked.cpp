// The node commands, each carried out completely without waiting.
#include "tavox/node/node/asked.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tavox/core/overload.hpp"

namespace tavox::node::node {

using core::overload::Overload;
namespace action = routing::service::action;
namespace place = routing::service::place;
namespace wire = routing::wire;

namespace {

// The replication service answers through a callable; the caller awaits the
// channel behind it.
template <class T>
replication::service::Answer<T> answering(net::oneshot::Sender<T> reply) {
    return [reply = std::move(reply)](T value) mutable { reply.send(std::move(value)); };
}

void route(const Sending& sender, Held& held, ask::Route& c, double now) {
    wire::Routed routed{std::move(c.command), held.own(), 1};
    auto [actor, key] = wire::entity(routed.command);
    if (held.waiting.holds(actor, key)) {
        // Behind the commands of the key that already wait.
        held.act(sender, action::Wait{std::move(routed), Duration{}});
        return;
    }
    auto where = held.place(actor, key);
    // Nowhere to go, or waiting for the member list: it may be stale.
    if (std::holds_alternative<place::Nobody>(where) || (!held.member && std::holds_alternative<place::Wait>(where)))
        held.members->missed(now);
    held.act(sender, held.routing.route(std::move(routed), where));
}

void cancel(const Sending& sender, Held& held, ask::Cancel& c) {
    // An ask in flight is cancelled where it went, wherever its key is now.
    std::optional<NodeId> went;
    if (auto* slot = std::get_if<core::node::Reply>(&c.request); slot && slot->node == held.own()) {
        if (auto it = held.pending.find(slot->id); it != held.pending.end()) {
            went = it->second.node;
            held.pending.erase(it);
        }
    }
    if (held.waiting.cancel(c)) return;
    if (went) {
        held.act(sender, action::Send{wire::Message{std::move(c)}, std::move(*went)});
        return;
    }
    auto where = held.place(c.actor, c.key);
    std::optional<NodeId> to = std::visit(Overload{
                                              [&](const place::Node& n) -> std::optional<NodeId> { return n.id; },
                                              [&](const place::Nobody&) -> std::optional<NodeId> { return {}; },
                                              [&](const auto&) -> std::optional<NodeId> { return held.own(); },
                                          },
                                          where);
    if (!to) return;
    held.act(sender, action::Send{wire::Message{std::move(c)}, std::move(*to)});
}

void learn(Held& held, ask::Learn& c, double now) {
    auto& kind = c.kind;
    if (!held.counts.count(kind.name)) {
        held.counts.learn(kind.name, kind.replicas);
        held.placement.learned(kind.name);
        held.handoff.keeps(kind.name, held.placement.kept(kind.name, held.counts));
        held.members->know(core::membership::table::Types{kind.name}, now);
        held.members->mark();
    }
    auto name = kind.name;
    held.kinds.insert_or_assign(std::move(name), std::move(kind));
}

// A type this node could not resolve is placed like the others only when a
// member hosts it: any peer may name a type, and a name that nobody hosts
// gets no count and no ring, so an invented one leaves nothing behind.
void give_up(Held& held, const ask::GiveUp& c) {
    bool hosted = std::any_of(held.listed.begin(), held.listed.end(),
                              [&](const Member& m) { return m.types.contains(c.name); });
    if (hosted) held.counts.give_up(c.name);
}

void activate(Held& held, ask::Activate& c) {
    auto around = held.around(c.actor, c.key);
    if (!around) {
        Failure failure{Failure::Kind::unavailable, fmt::format("no member hosts {}", c.actor)};
        c.reply.send(std::unexpected(failure));
        held.host->observe(events::WriteFailed{std::move(failure), std::move(c.actor), std::move(c.key),
                                               events::Operation::activate});
        return;
    }
    held.replication.activate(std::move(c.actor), std::move(c.key), std::move(c.initial), *around,
                              answering(std::move(c.reply)), held.clock());
}

void attached(Held& held, ask::Attached& c) {
    auto owner = held.owner(c.actor, c.key);
    if (!owner || *owner != held.own()) held.host->release(c.actor, c.key);
    held.attached.emplace(std::move(c.actor), std::move(c.key));
}

void owed(Held& held) {
    if (!held.handed) return;
    auto waiter = std::move(*held.handed);
    held.handed.reset();
    auto keys = held.handoff.owed();
    for (auto& event : events::abandoned(keys)) held.host->observe(std::move(event));
    waiter.send(std::move(keys));
}

void contact(Held& held, ask::Contact& c, double now) {
    std::visit(Overload{
                   // A dial that never connected: what waited for it was not delivered.
                   [&](net::pool::Unreached& u) {
                       if (held.members->unreached(u.node, now)) held.forsake({u.node}, false);
                   },
                   // The answers of what was sent over the connection can no longer come.
                   [&](net::pool::Lost& l) {
                       held.members->lost(l.node);
                       held.forsake({l.node}, true);
                       held.host->observe(events::ConnectionLost{std::move(l.node)});
                   },
               },
               c.peer);
}

}  // namespace

bool asked(const Sending& sender, Held& held, Ask command, double now) {
    return std::visit(
        Overload{
            [&](ask::Route& c) { return route(sender, held, c, now), true; },
            [&](ask::Answer& c) { return held.answer(sender, std::move(c.target), std::move(c.outcome)), true; },
            [&](ask::Settled& c) { return held.pending.erase(c.id), true; },
            [&](ask::Cancel& c) { return cancel(sender, held, c), true; },
            [&](ask::Learn& c) { return learn(held, c, now), true; },
            [&](ask::GiveUp& c) { return give_up(held, c), true; },
            [&](ask::Activate& c) { return activate(held, c), true; },
            [&](ask::Commit& c) {
                auto around = held.around(c.actor, c.key);
                held.replication.commit(Entity{std::move(c.actor), std::move(c.key)}, c.activation,
                                        std::move(c.pages), c.active, around, answering(std::move(c.reply)),
                                        held.clock());
                return true;
            },
            [&](ask::Delete& c) {
                auto around = held.around(c.actor, c.key);
                held.replication.delete_(Entity{std::move(c.actor), std::move(c.key)}, c.activation, c.active,
                                         around, answering(std::move(c.reply)), held.clock());
                return true;
            },
            [&](ask::Release& c) { return held.replication.forget(Entity{std::move(c.actor), std::move(c.key)}, c.activation), true; },
            [&](ask::Locate& c) {
                Placed placed{held.placement.replicas(c.actor, c.key, held.counts, held.handoff),
                              held.owner(c.actor, c.key)};
                c.reply.send(std::move(placed));
                return true;
            },
            [&](ask::Inspect& c) { return c.reply.send(held.replication.replica().kept()), true; },
            [&](ask::Carried& c) { return held.replication.stored(c.id, std::move(c.result)), true; },
            [&](ask::Attached& c) { return attached(held, c), true; },
            [&](ask::Detached& c) {
                if (auto it = held.attached.find(std::pair<std::string_view, std::string_view>(c.actor, c.key));
                    it != held.attached.end())
                    held.attached.erase(it);
                // No activation answers for the key here any more: its
                // replicas may promise it to another owner at once.
                held.released(sender, c.actor, c.key);
                return true;
            },
            [&](ask::Handed& c) {
                // A newer waiter replaces an older one, whose receiver sees the channel closed.
                held.handed.reset();
                held.handed.emplace(std::move(c.reply));
                return true;
            },
            [&](ask::Owed&) { return owed(held), true; },
            [&](ask::Contact& c) { return contact(held, c, now), true; },
            [&](ask::Leave&) {
                held.routing.leave();
                held.members->leave(now);
                return true;
            },
            [&](ask::Depart&) { return held.members->depart(now), true; },
            [&](ask::Stop&) { return false; },
        },
        command);
}

}  // namespace tavox::node::node
