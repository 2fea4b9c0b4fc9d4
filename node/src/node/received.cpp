// What arrives on the four channels. Every envelope names the node it came
// from (none when this node looped it back to itself), and a message is
// taken only from the node it claims to come from.
#include "tavox/node/node/received.hpp"

#include "tavox/core/overload.hpp"
#include "tavox/core/placement.hpp"
#include "tavox/node/replication/wire.hpp"

namespace tavox::node::node {

using core::overload::Overload;
namespace place = routing::service::place;
namespace wire = routing::wire;

namespace {

// Whether the message on "actors" may come from `from` (none: this node).
bool vouched(const Held& held, const wire::Message& message, const std::optional<NodeId>& from) {
    const NodeId& own = held.own();
    const NodeId& sender = from ? *from : own;
    return std::visit(
        Overload{
            // A command comes from the node that first routed it, or is one
            // this node sends itself.
            [&](const wire::Routed& m) { return !from || m.origin == *from; },
            // A cancel comes from the node whose request it cancels.
            [&](const wire::Cancel& m) {
                auto* slot = std::get_if<core::node::Reply>(&m.request);
                return slot && (!from || slot->node == *from);
            },
            // A bounce answers a command of this node, and comes from the node
            // the command was sent to.
            [&](const wire::WrongOwner& m) {
                if (m.routed.origin != own) return false;
                auto [actor, key] = wire::entity(m.routed.command);
                auto* d = std::get_if<core::mailbox::Deliver>(&m.routed.command);
                auto* slot = d && d->reply ? std::get_if<core::node::Reply>(&*d->reply) : nullptr;
                if (slot && slot->node == own) {
                    auto it = held.pending.find(slot->id);
                    return it != held.pending.end() && it->second.node == sender;
                }
                return held.sent.went(actor, key, sender);
            },
        },
        message);
}

// The payload is given up to the decoder: a delivery's message keeps its buffer.
void actors(const Sending& sender, Held& held, core::bytes::Bytes&& payload, const std::optional<NodeId>& from) {
    auto decoded = wire::decode(std::move(payload));
    if (!decoded || !vouched(held, *decoded, from)) return;
    auto& message = *decoded;
    if (std::holds_alternative<wire::WrongOwner>(message)) held.members->refresh();
    auto [actor, key] = wire::entity(message);
    auto timeout = held.timeout(actor);
    auto where = held.place(actor, key);
    Action action;
    if (auto* routed = std::get_if<wire::Routed>(&message)) {
        if (!held.member && from) {
            // A client owns no key and keeps no other node's command: back
            // to its origin, whatever the client knows of the members yet.
            auto origin = routed->origin;
            action = routing::service::action::Send{wire::WrongOwner{std::move(*routed)}, std::move(origin)};
        } else if (std::holds_alternative<place::Here>(where) && held.waiting.holds(actor, key)) {
            // Behind the commands of the key that already wait here.
            action = routing::service::action::Wait{std::move(*routed), Duration{}};
        } else {
            action = held.routing.receive(std::move(message), where, timeout);
        }
    } else {
        action = held.routing.receive(std::move(message), where, timeout);
    }
    held.act(sender, std::move(action));
}

void replies(Held& held, core::bytes::Bytes&& payload, const std::optional<NodeId>& from) {
    auto decoded = wire::decode_answer(std::move(payload));
    if (!decoded) return;
    auto& [id, outcome] = *decoded;
    // An answer comes from the node the ask went to, or from a member that
    // was handed the ask's reply slot: a body that passed it on, a node that
    // took the command over. A client or a stranger answers nothing.
    if (from && !held.placement.members().contains(*from)) {
        auto it = held.pending.find(id);
        if (it == held.pending.end() || it->second.node != *from) return;
    }
    held.pending.erase(id);
    held.host->settle(id, std::move(outcome));
}

// The actor type a "replication" message is about; none for a hold's renewal.
const std::string* actor_of(const replication::wire::Message& message) {
    namespace messages = core::replication::messages;
    namespace hold = core::hold;
    return std::visit(Overload{
                          [](const messages::Request& m) -> const std::string* { return &messages::actor_of(m); },
                          [](const messages::Reply& m) -> const std::string* { return &messages::actor_of(m); },
                          [](const core::handoff::messages::Pull& m) -> const std::string* {
                              return std::visit([](const auto& v) -> const std::string* { return &v.actor; }, m);
                          },
                          [](const hold::Message& m) -> const std::string* {
                              if (auto* r = std::get_if<hold::Released>(&m)) return &r->actor;
                              if (auto* h = std::get_if<hold::Holding>(&m)) return &h->actor;
                              return nullptr;
                          },
                      },
                      message);
}

void send(const Sending& sender, Held& held, const NodeId& to, replication::wire::Message message) {
    held.scratch.clear();
    if (replication::wire::encode_into(message, held.scratch))
        (void)sender.send(net::pool::Node{to}, "replication", held.scratch);
}

// The hold's messages, from a member (`from`: none when this node's own).
void holding(const Sending& sender, Held& held, core::hold::Message& message, const std::optional<NodeId>& from,
             Instant now) {
    namespace hold = core::hold;
    const NodeId& peer = from ? *from : held.own();
    std::visit(Overload{
                   [&](hold::Hold& m) {
                       if (auto answer = held.granting.hold(peer, m, held.placement.view(), now))
                           send(sender, held, peer, replication::wire::Message{hold::Message{*answer}});
                   },
                   [&](hold::Held& m) { held.keeping.held(peer, m, held.placement.view()); },
                   [&](hold::Released& m) {
                       // Only the node a promise names lets it go.
                       if (m.epoch.node != peer) return;
                       if (!held.replication.replica().release(m.actor, m.key, m.epoch)) return;
                       if (auto kept = held.barred.take(m.actor, m.key))
                           request(sender, held, core::replication::messages::Request{std::move(kept->prepare)},
                                   kept->from == held.own() ? std::nullopt : std::optional(kept->from));
                   },
                   [&](hold::Holding& m) {
                       // Answered only once the key has no activation here.
                       if (m.epoch.node != held.own()) return;
                       if (held.attached.contains(std::pair<std::string_view, std::string_view>(m.actor, m.key))) return;
                       send(sender, held, peer,
                            replication::wire::Message{hold::Message{hold::Released{m.actor, m.key, m.epoch}}});
                   },
               },
               message);
}

// Whether a request may make this node's replica keep an entry for the
// key: one it keeps already, one placement gives it, or one a transfer is
// bringing here. A prepare or a write for any other key comes from an owner
// that places it otherwise, and is not taken.
bool keeps(const Held& held, const core::replication::messages::Request& request, bool arriving) {
    namespace messages = core::replication::messages;
    if (!std::holds_alternative<messages::Prepare>(request) && !std::holds_alternative<messages::Accept>(request))
        return true;  // a fetch or a burial never makes an entry
    const auto& actor = messages::actor_of(request);
    const auto& key = messages::key_of(request);
    return arriving || held.replication.replica().entry(actor, key) ||
           held.placement.keeps(actor, key, held.counts, held.handoff);
}

void replication(const Sending& sender, Held& held, core::bytes::ByteView payload, const std::optional<NodeId>& from) {
    // Replicas, owners and handoffs are members' business: a client keeps no
    // replica and owns no key, and a member serves them only to live members
    // (a member that left a short while ago still answers for its keys).
    if (!held.member) return;
    auto decoded = replication::wire::decode(payload);
    if (!decoded) return;
    auto& message = *decoded;
    if (from && !held.handoff.known(*from)) {
        // A joiner may pull before this node has heard it is live: its pull
        // waits here (bounded, for a while) and is served once it is, so the
        // joiner need not wait out its backoff. Nothing else from a stranger.
        if (auto* pull = std::get_if<core::handoff::messages::Pull>(&message))
            if (std::holds_alternative<core::handoff::messages::PullRange>(*pull))
                held.handoff.receive(std::move(*pull), held.replication.replica(), from);
        return;
    }
    const Instant now = held.clock();
    // What a member sends says it was alive to send it: a hold it counts on
    // an answer of this node's may stand on it.
    if (from) held.granting.heard(*from, now);
    if (const auto* actor = actor_of(message); actor && !held.counts.contains(*actor))
        held.host->meet(held.node, *actor);
    std::visit(Overload{
                   [&](core::replication::messages::Request& m) { request(sender, held, std::move(m), from); },
                   [&](core::replication::messages::Reply& reply) { held.replication.answer(reply, from); },
                   [&](core::handoff::messages::Pull& pull) {
                       held.handoff.receive(std::move(pull), held.replication.replica(), from);
                   },
                   [&](core::hold::Message& m) { holding(sender, held, m, from, now); },
               },
               message);
}

// Whether a prepare must wait for the key's holder: the promise it would
// replace names another node, which has not let the key go and whose hold
// still stands here. The holder of the kept promise, when so.
std::optional<core::hold::Epoch> barred(const Held& held, const core::replication::messages::Prepare& prepare,
                                        const NodeId& asker, Instant now) {
    if (core::placement::pinned(prepare.key)) return std::nullopt;
    const auto* entry = held.replication.replica().entry(prepare.actor, prepare.key);
    if (!entry || !entry->promised || entry->released || entry->promised->node == asker) return std::nullopt;
    // A prepare the promise outranks is refused anyway.
    if (!core::hold::Epoch::lower(*entry->promised, prepare.epoch)) return std::nullopt;
    if (!held.granting.stands(entry->promised->node, now)) return std::nullopt;
    // This node's own keys are held while they have an activation here.
    if (entry->promised->node == held.own() &&
        !held.attached.contains(std::pair<std::string_view, std::string_view>(prepare.actor, prepare.key)))
        return std::nullopt;
    return entry->promised;
}

}  // namespace

void request(const Sending& sender, Held& held, core::replication::messages::Request request,
             const std::optional<NodeId>& from) {
    namespace messages = core::replication::messages;
    const auto& actor = messages::actor_of(request);
    const auto& key = messages::key_of(request);
    if (auto* prepare = std::get_if<messages::Prepare>(&request)) {
        const Instant now = held.clock();
        const NodeId asker = from.value_or(held.own());
        if (auto holder = barred(held, *prepare, asker, now)) {
            auto question = held.barred.keep(*prepare, asker, *holder, now);
            // The holder is asked whether it still holds the key, unless it
            // is this node, which answers itself once the key's activation ends.
            if (question && holder->node != held.own())
                send(sender, held, holder->node, replication::wire::Message{core::hold::Message{std::move(*question)}});
            return;
        }
    }
    bool pinned = core::placement::pinned(key).has_value();
    bool unsettled = !pinned && held.handoff.unsettled(actor, key, core::placement::token(actor, key));
    if (!keeps(held, request, unsettled)) {
        // Held aside, and answered as a replica still receiving the key: the
        // owner may see a ring this node keeps the key on and has not learned,
        // and an owner's read takes the newest state any replica answers
        // with, counted or not.
        if (from)
            if (auto reply = held.unkept.hold(request, held.replication.replica(), *from))
                held.replication.reply(request, std::move(*reply));
        return;
    }
    held.unkept.settle(actor, key, held.replication.replica());
    // An answer an owner must not count: from a node that has not joined,
    // for a key still arriving here by a handoff or brought by a pull that
    // ended short (and not written here since), or for one this node does
    // not keep (the owner sees the ring otherwise).
    bool receiving = !pinned && (!held.members->joined() || unsettled ||
                                 !held.placement.keeps(actor, key, held.counts, held.handoff));
    auto* accept = std::get_if<messages::Accept>(&request);
    held.replication.request(request, receiving, from);
    // A write applied here makes this node's copy an owner's.
    if (accept && accept->final && !pinned && held.replication.replica().accepted(actor, key) == std::optional(accept->stamp))
        held.handoff.written(actor, key);
}

void unbar(const Sending& sender, Held& held, Instant now) {
    if (held.barred.empty()) return;
    auto freed = held.barred.take_if([&](const core::hold::Barred::Kept& kept) {
        return barred(held, kept.prepare, kept.from, now) != std::optional(kept.holder);
    });
    for (auto& kept : freed)
        request(sender, held, core::replication::messages::Request{std::move(kept.prepare)},
                kept.from == held.own() ? std::nullopt : std::optional(kept.from));
}

void received(const Sending& sender, Held& held, net::endpoint::Received envelope, double now) {
    const auto& kind = envelope.kind;
    if (kind == "actors") {
        actors(sender, held, std::move(envelope.payload), envelope.from);
    } else if (kind == "replies") {
        replies(held, std::move(envelope.payload), envelope.from);
    } else if (kind == "membership") {
        held.members->receive(envelope.payload, envelope.from, now);
    } else if (kind == "replication") {
        replication(sender, held, envelope.payload, envelope.from);
    }
}

}  // namespace tavox::node::node
