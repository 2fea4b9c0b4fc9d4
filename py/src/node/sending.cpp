// How a ref's messages leave through the node: what it tells, what it asks
// and waits for, and the answers a body gives to asks.
#include "node/sending.hpp"

#include <fmt/format.h>

#include "awaited.hpp"
#include "callback.hpp"
#include "errors.hpp"
#include "node/activation/mod.hpp"
#include "node/mod.hpp"
#include "schema/dump.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::sending {

using refs::Ref;

namespace {

[[noreturn]] void stopped() { throw nb::builtin_exception(nb::exception_type::runtime_error, "the system has stopped"); }

}  // namespace

core::chain::Chain chain(Node& node) {
    auto current = node.runs.running();
    if (!current) return {};
    return activation::chain(current->first, current->second);
}

void send(const core::node::Target& target, const std::shared_ptr<Node>& node, core::bytes::Bytes bytes,
          std::optional<core::node::Target> reply, std::optional<core::chain::Chain> chain) {
    if (auto* entity = std::get_if<core::node::Entity>(&target)) {
        core::mailbox::Deliver d{entity->actor, entity->key, std::move(bytes), std::move(reply), {}};
        if (d.reply) d.chain = chain ? std::move(*chain) : sending::chain(*node);
        node->intake.hand(std::move(d));
        return;
    }
    if (auto running = node->runs.running()) activation::answers(running->first, running->second, target);
    node->replies.answer(target, core::outcome::Value{std::move(bytes)});
}

void tell(const Ref& r, nb::handle msg) {
    if (!r.target) return;
    if (!r.node || r.node->stopped.load()) stopped();
    auto bytes = schema::get(r.schema).write(r.messages, msg.ptr());
    if (!bytes) errors::raise(std::move(bytes.error()));
    send(*r.target, r.node, std::move(*bytes), std::nullopt);
}

namespace {

// The message of an ask written with its reply slot; the root of the answer's
// schema node in `answered`.
core::bytes::Bytes written(const Ref& r, nb::handle msg, const core::node::Target& reply, std::uint32_t& answered) {
    const auto& schema = schema::get(r.schema);
    core::bytes::Bytes bytes;
    schema::dump::Writer writer(schema, reply);
    {
        schema::Room room;
        if (!writer.write(r.messages, msg.ptr(), room.bytes())) errors::raise(std::move(writer.failure));
        bytes = room.sized();
    }
    if (!writer.answered)
        throw nb::type_error(fmt::format("{} has no reply_to to answer to; a message sent by ask is an Askable",
                                         nb::cast<std::string>(nb::repr(msg)))
                                 .c_str());
    answered = *writer.answered;
    return bytes;
}

// The future of request `id`, registered as waiting for its answer, with the
// ask's time-out armed from now.
std::pair<nb::object, std::int64_t> waiting(const Ref& r, std::uint32_t answered, std::int64_t id) {
    return {r.node->replies.ask(id, *r.target, r.schema, answered), id};
}

// The ask of a node that has joined, or needs no cluster: its future and request id.
std::pair<nb::object, std::int64_t> asked(const Ref& r, nb::handle msg) {
    auto& node = *r.node;
    std::int64_t id = node.replies.draw();
    core::node::Target reply = core::node::Reply{node.id(), id};
    std::uint32_t answered = 0;
    auto bytes = written(r, msg, reply, answered);
    auto made = waiting(r, answered, id);
    send(*r.target, r.node, std::move(bytes), std::move(reply));
    return made;
}

// The ask of a node on its way into its cluster: it waits, with its deadline
// running from now, until the node joined, and is sent then; its reply slot
// must name the node as it will be known. A start that ends without joining
// fails it.
std::pair<nb::object, std::int64_t> held_back(const Ref& r, nb::handle msg) {
    auto& node = *r.node;
    std::int64_t id = node.replies.draw();
    std::uint32_t answered = 0;
    // Written now as well, so that a message that cannot be is refused at once.
    written(r, msg, core::node::Reply{node.id(), id}, answered);
    auto made = waiting(r, answered, id);
    Node::Deferred send_later = [r, msg = nb::borrow(msg), id, chain = sending::chain(node)](Node& node, bool in) mutable {
        if (!node.replies.waits(id)) return;  // timed out or given up meanwhile
        if (!in) {
            node.replies.fail(id, "the node did not join its cluster");
            return;
        }
        core::node::Target reply = core::node::Reply{node.id(), id};
        std::uint32_t root = 0;
        core::bytes::Bytes bytes;
        try {
            bytes = written(r, msg, reply, root);
        } catch (nb::python_error& e) {
            if (auto entry = node.replies.forget(id); entry && !callback::done(entry->future))
                entry->future.attr("set_exception")(e.value());
            return;
        }
        send(*r.target, r.node, std::move(bytes), std::move(reply), std::move(chain));
    };
    node.when_joined(std::move(send_later));
    return made;
}

}  // namespace

nb::object ask(const Ref& r, nb::handle msg) {
    if (!r.target)
        throw nb::builtin_exception(nb::exception_type::runtime_error, "nobody is asked: this ref reaches nothing");
    if (!r.node || r.node->stopped.load()) stopped();
    auto [future, id] = r.node->starting() ? held_back(r, msg) : asked(r, msg);
    return awaited::ask(std::move(future), [node = r.node, id] {
        if (auto waiting = node->replies.forget(id)) node->replies.cancel(id, std::move(*waiting));
    });
}

void add() { refs::pave({&tell, &ask}); }

}  // namespace tavox::py::node::sending
