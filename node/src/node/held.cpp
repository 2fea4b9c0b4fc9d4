#include "tavox/node/node/held.hpp"

#include <fmt/format.h>

#include "tavox/core/broken.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/core/placement.hpp"
#include "tavox/node/replication/wire.hpp"

namespace tavox::node::node {

using core::overload::Overload;
using core::mailbox::Deliver;
namespace action = routing::service::action;
namespace place = routing::service::place;
namespace wire = routing::wire;

namespace {

// The request id of an ask whose reply slot is on `own`.
std::optional<std::int64_t> own_ask(const core::mailbox::Command& command, const NodeId& own) {
    auto* d = std::get_if<Deliver>(&command);
    if (!d || !d->reply) return std::nullopt;
    auto* slot = std::get_if<core::node::Reply>(&*d->reply);
    if (!slot || slot->node != own) return std::nullopt;
    return slot->id;
}

// A buffer that once held a large message does not keep its memory.
void shrink(core::bytes::Bytes& buffer) {
    constexpr std::size_t kept = 1 << 16;
    if (buffer.capacity() > kept) core::bytes::Bytes().swap(buffer);
}

}  // namespace

std::optional<NodeId> acting(std::optional<NodeId> candidate, std::string_view key, const NodeId& own, bool joined,
                             bool may_own) {
    if (!joined || !candidate) return std::nullopt;
    if (*candidate == own && !may_own && !core::placement::pinned(key)) return std::nullopt;
    return candidate;
}

std::optional<NodeId> Held::owner(std::string_view actor, std::string_view key) {
    return acting(placement.owner(actor, key, counts, handoff), key, own(), members->joined(), may_own);
}

Place Held::place(std::string_view actor, std::string_view key) {
    bool joined = members->joined();
    // Before it has joined and placed keys (it took every member's list) a
    // node knows too little of the ring to send a command anywhere.
    if (!joined || !placed) return place::Wait{};
    // A client owns nothing: only where its commands go matters.
    if (member)
        if (auto o = owner(actor, key); o && *o == own())
            return answers(actor, key, clock()) ? Place{place::Here{}} : Place{place::Wait{}};
    auto destination = acting(placement.destination(actor, key, counts), key, own(), joined, may_own);
    if (!destination) return place::Nobody{};
    // The ring names this node, which does not act as the owner yet.
    if (*destination == own()) return place::Wait{};
    return place::Node{std::move(*destination)};
}

void Held::act(const Sending& sender, Action a) {
    std::visit(
        Overload{
            [&](action::Fail& f) {
                auto* d = std::get_if<Deliver>(&f.command);
                if (d && d->reply) {
                    answer(sender, std::move(*d->reply), std::move(f.outcome));
                    return;
                }
                // A start without a state (each new ref sends one) only wakes
                // its key early: what the ref sends next says what became of it.
                if (auto* s = std::get_if<core::mailbox::Start>(&f.command); s && !s->state) return;
                auto [actor, key] = wire::entity(f.command);
                host->observe(events::MessageDropped{actor, key, std::move(f.reason)});
            },
            [&](action::Send& s) {
                if (auto* routed = std::get_if<wire::Routed>(&s.message); routed && routed->origin == own()) {
                    auto [actor, key] = wire::entity(routed->command);
                    if (auto id = own_ask(routed->command, own()))
                        pending.insert_or_assign(*id, Pending{s.to, Outcome::unreached(actor, key)});
                    else
                        sent.note(actor, key, s.to);
                }
                scratch.clear();
                auto written = wire::encode_into(s.message, scratch);
                if (written) (void)sender.send(net::pool::Node{std::move(s.to)}, "actors", scratch);
                shrink(scratch);
                if (!written) refused(sender, std::move(s.message), written.error());
            },
            [&](action::Hand& h) {
                // Answered on this node now: the answer settles on the host,
                // never through the node task.
                if (auto id = own_ask(h.command, own())) pending.erase(*id);
                host->hand(node, std::move(h.command));
            },
            [&](action::Wait& w) {
                if (w.routed.origin == own())
                    if (auto id = own_ask(w.routed.command, own())) pending.erase(*id);
                if (waiting.full() || !waiting.fits(w.routed)) {
                    auto [actor, key] = wire::entity(w.routed.command);
                    // Bounded in entries and in bytes: a few large commands
                    // fill it as many small ones do.
                    auto reason = waiting.full()
                                      ? fmt::format("{} messages wait on this node for their keys already",
                                                    routing::waiting::Waiting::default_capacity)
                                      : fmt::format("{} bytes of messages wait on this node for their keys already",
                                                    waiting.bytes());
                    auto outcome = Outcome::unreached(actor, key, reason);
                    act(sender, action::Fail{std::move(w.routed.command), std::move(reason), std::move(outcome)});
                    return;
                }
                auto actor = wire::entity(w.routed.command).first;
                auto limit = timeout(actor);
                waiting.keep(std::move(w.routed), clock(), w.delay, limit);
            },
            [&](action::Cancel& c) {
                (void)waiting.cancel(c.cancel);
                host->cancel(c.cancel.actor, c.cancel.key, c.cancel.request);
            },
        },
        a);
}

void Held::answer(const Sending& sender, Target target, Outcome outcome) {
    auto* slot = std::get_if<core::node::Reply>(&target);
    if (!slot) return;  // an entity asked nothing
    if (slot->node == own()) {
        pending.erase(slot->id);
        host->settle(slot->id, std::move(outcome));
        return;
    }
    // An answer goes to a member, or over the connection its asker keeps to
    // this node (a client's): a reply slot that names any other address is
    // not dialled.
    if (!placement.members().contains(slot->node) && !sender.linked(slot->node)) return;
    scratch.clear();
    if (auto written = wire::encode_answer_into(slot->id, outcome, scratch); !written) {
        // Its value cannot be written: the asker learns why instead.
        scratch.clear();
        auto told = wire::encode_answer_into(slot->id, core::outcome::TooLarge{written.error().text()}, scratch);
        if (!told) core::broken::invariant("an answer of a short text fits");
    }
    (void)sender.send(net::pool::Node{slot->node}, "replies", scratch);
    shrink(scratch);
}

void Held::refused(const Sending& sender, wire::Message message, const core::schema::msgpack::TooLong& length) {
    // A command whose message cannot be written fails as one the node could
    // not deliver: its asker, or else the observer, learns why.
    auto* routed = std::get_if<wire::Routed>(&message);
    if (auto* wrong = std::get_if<wire::WrongOwner>(&message)) routed = &wrong->routed;
    if (!routed) return;  // a cancel carries no value that long
    auto reason = length.text();
    Outcome outcome = core::outcome::TooLarge{reason};
    act(sender, action::Fail{std::move(routed->command), std::move(reason), std::move(outcome)});
}

std::optional<replication::service::Around> Held::around(std::string_view actor, std::string_view key) const {
    auto replicas = placement.replicas(actor, key, counts, handoff);
    if (replicas.empty()) return std::nullopt;
    std::uint64_t live = 0;
    for (const auto& r : replicas)
        for (const auto& m : listed)
            if (m.node == r && m.status != membership::service::Status::dead) {
                ++live;
                break;
            }
    replication::service::Around out;
    out.replicas = std::move(replicas);
    out.count = std::max<std::uint64_t>(live, 1);
    if (auto it = kinds.find(actor); it != kinds.end()) {
        out.timeout = it->second.write_timeout;
        out.durable = it->second.durable;
        out.write = it->second.write;
    }
    return out;
}

void Held::forsake(const std::vector<NodeId>& nodes, bool lost) {
    if (nodes.empty()) return;
    std::vector<std::pair<std::int64_t, Outcome>> forsaken;
    for (const auto& [id, p] : pending)
        for (const auto& n : nodes)
            if (p.node == n) {
                forsaken.emplace_back(id, p.outcome);
                // An ask that never reached its node says which one it could not reach.
                if (auto* u = std::get_if<core::outcome::Unreached>(&forsaken.back().second); u && !lost)
                    u->cause = fmt::format("could not connect to {}, the node it was sent to",
                                           n.address.value_or("a node without an address"));
                break;
            }
    for (auto& [id, outcome] : forsaken) {
        pending.erase(id);
        if (lost) {
            host->forsaken(id, std::move(outcome));
        } else {
            host->settle(id, std::move(outcome));
        }
    }
}

void Held::release(const Sending& sender) {
    auto now = clock();
    for (const auto& [actor, key] : waiting.keys()) {
        auto where = place(actor, key);
        bool still = std::holds_alternative<place::Wait>(where);
        for (auto& r : waiting.release(actor, key, still, now)) {
            if (r.expired) {
                std::string reason = member || members->joined()
                                         ? "no owner took the message within the write timeout"
                                         : "this client reached no member of its cluster within the write timeout";
                auto outcome = Outcome::unreached(actor, key, reason);
                act(sender, action::Fail{std::move(r.routed.command), std::move(reason), std::move(outcome)});
            } else if (r.routed.origin == own()) {
                act(sender, routing.route(std::move(r.routed), where));
            } else {
                // Another node's command that waited here for its key: taken
                // here, or sent back to its origin. A node takes routed
                // commands only from their origin, so it is never forwarded.
                act(sender, routing.receive(wire::Message{std::move(r.routed)}, where, timeout(actor)));
            }
        }
    }
    waiting.set_since(now);
}

bool Held::answers(std::string_view actor, std::string_view key, Instant now) const {
    if (!attached.contains(std::pair<std::string_view, std::string_view>(actor, key))) return true;
    const Entity entity{std::string(actor), std::string(key)};
    // A take under way: nothing is answered from memory before it ends.
    if (auto* op = replication.operation(entity); op && std::holds_alternative<replication::service::waiting::Activate>(op->waiting))
        return true;
    // No owner: the activation is only starting, or ending (a message for it
    // starts a new one, which takes the key first).
    const auto* o = replication.owner_of(entity);
    if (!o) return true;
    const auto* vouched = replication.vouched(entity);
    if (!vouched) return false;
    // No other owner can gather the promises of a take while more replicas
    // bar it than a take may go without; and a majority at least, so that
    // one of them still bars a take on a ring that no longer names this node
    // (a join it has not heard of).
    const std::size_t n = o->replicas.size();
    const std::size_t needed = std::max(n + 1 - std::min<std::size_t>(o->read_quorum, n), n / 2 + 1);
    std::size_t barring = 0;
    for (const auto& r : o->replicas) {
        auto it = vouched->find(r);
        if (it != vouched->end() && keeping.covers(r, it->second, now)) ++barring;
    }
    return barring >= needed;
}

void Held::lapse(Instant now) {
    for (const auto& [actor, key] : attached)
        if (!answers(actor, key, now)) host->release(actor, key);
}

void Held::renew(const Sending& sender, Instant now) {
    if (!member || !placement.ring()) return;
    auto hold = keeping.renew(placement.view(), now);
    scratch.clear();
    if (!replication::wire::encode_into(replication::wire::Message{core::hold::Message{hold}}, scratch)) return;
    for (const auto& m : listed)
        if (m.node != own() && placement::available(m.status))
            (void)sender.send(net::pool::Node{m.node}, "replication", scratch);
}

void Held::released(const Sending& sender, std::string_view actor, std::string_view key) {
    auto promised = replication.replica().promised(actor, key);
    if (!member || !promised || promised->node != own()) return;
    auto to = around(actor, key);
    if (!to) return;
    scratch.clear();
    core::hold::Released released{std::string(actor), std::string(key), *promised};
    if (!replication::wire::encode_into(replication::wire::Message{core::hold::Message{std::move(released)}}, scratch))
        return;
    for (const auto& r : to->replicas) (void)sender.send(net::pool::Node{r}, "replication", scratch);
    shrink(scratch);
}

void Held::holders() {
    std::set<NodeId> members;
    for (const auto& m : listed)
        if (m.status != membership::service::Status::left) members.insert(m.node);
    keeping.keep_only(members);
    granting.keep_only(members);
}

void Held::let_go() {
    for (const auto& [actor, key] : attached)
        if (!core::placement::pinned(key)) host->release(actor, key);
}

Duration Held::timeout(std::string_view actor) const {
    if (auto it = kinds.find(actor); it != kinds.end() && it->second.write_timeout)
        return *it->second.write_timeout;
    return write_timeout;
}

}  // namespace tavox::node::node
