#include "refs.hpp"

#include <fmt/format.h>

#include "awaited.hpp"
#include "errors.hpp"
#include "node/activation.hpp"
#include "node/callback.hpp"
#include "node/mod.hpp"
#include "schema/dump.hpp"
#include "generic.hpp"
#include "schema/mod.hpp"
#include "signature.hpp"

namespace tavox::py::refs {

namespace {

nb::handle class_object;

bool same(const std::optional<core::node::Target>& a, const std::optional<core::node::Target>& b) { return a == b; }

// Python's own hash of the fields: randomised per process, so keys chosen
// from outside cannot flood a dict of refs.
Py_hash_t hashed(const std::optional<core::node::Target>& t) {
    nb::object fields;
    if (!t) {
        fields = nb::make_tuple(nb::none());
    } else if (auto* e = std::get_if<core::node::Entity>(&*t)) {
        fields = nb::make_tuple("e", e->actor, e->key);
    } else {
        const auto& r = std::get<core::node::Reply>(*t);
        nb::object address = r.node.address ? nb::object(nb::str(r.node.address->c_str())) : nb::none();
        fields = nb::make_tuple("r", address,
                                nb::bytes(reinterpret_cast<const char*>(r.node.incarnation.data()), 16), r.id);
    }
    Py_hash_t h = PyObject_Hash(fields.ptr());
    if (h == -1) throw nb::python_error();
    return h;
}

// The schema a ref holds may hold, through its classes, the ref; what else is
// in such a cycle clears it.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(get(self).schema.ptr());
    return 0;
}

PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse)}, {0, nullptr}};

}  // namespace

nb::handle ref_class() { return class_object; }

namespace {

[[noreturn]] void stopped() { throw nb::builtin_exception(nb::exception_type::runtime_error, "the system has stopped"); }

}  // namespace

void send(const core::node::Target& target, const std::shared_ptr<node::Node>& node, core::bytes::Bytes bytes,
          std::optional<core::node::Target> reply, std::optional<core::chain::Chain> chain) {
    if (auto* entity = std::get_if<core::node::Entity>(&target)) {
        core::mailbox::Deliver d{entity->actor, entity->key, std::move(bytes), std::move(reply), {}};
        if (d.reply) d.chain = chain ? std::move(*chain) : node->chain();
        node->hand(std::move(d));
        return;
    }
    if (auto running = node->runs.running()) {
        auto& a = node::activation::get(running->first);
        auto lock = a.held();
        auto& run = a.state.run;
        if (run && a.state.life.current(running->second) && run->message && run->message->reply &&
            *run->message->reply == target)
            a.state.life.answered(running->second);
    }
    node->answer(target, core::outcome::Value{std::move(bytes)});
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
    auto& node = *r.node;
    nb::object future = node.future();
    node.waited(id, future, r.schema, answered);
    auto timeout = node.settings.ask_timeout;
    if (auto* entity = std::get_if<core::node::Entity>(&*r.target)) {
        if (auto def = node.resolve(entity->actor); def && def->options.ask_timeout) timeout = *def->options.ask_timeout;
    }
    node::replies::armed(node, id, timeout.in_seconds());
    return {std::move(future), id};
}

std::int64_t next_id(node::Node& node) {
    std::lock_guard lock(node.replies.mutex);
    return node.replies.value.draw();
}

// The ask of a node that has joined, or needs no cluster: its future and request id.
std::pair<nb::object, std::int64_t> asked(const Ref& r, nb::handle msg) {
    auto& node = *r.node;
    std::int64_t id = next_id(node);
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
    std::int64_t id = next_id(node);
    std::uint32_t answered = 0;
    // Written now as well, so that a message that cannot be is refused at once.
    written(r, msg, core::node::Reply{node.id(), id}, answered);
    auto made = waiting(r, answered, id);
    node::Node::Deferred send_later = [r, msg = nb::borrow(msg), id, chain = node.chain()](node::Node& node,
                                                                                        bool in) mutable {
        bool still;
        {
            std::lock_guard lock(node.replies.mutex);
            still = node.replies.value.pending.contains(id);
        }
        if (!still) return;  // timed out or given up meanwhile
        if (!in) {
            node.fail(id, "the node did not join its cluster");
            return;
        }
        core::node::Target reply = core::node::Reply{node.id(), id};
        std::uint32_t root = 0;
        core::bytes::Bytes bytes;
        try {
            bytes = written(r, msg, reply, root);
        } catch (nb::python_error& e) {
            if (auto entry = node.forget(id); entry && !node::callback::done(entry->future))
                entry->future.attr("set_exception")(e.value());
            return;
        }
        send(*r.target, r.node, std::move(bytes), std::move(reply), std::move(chain));
    };
    if (!node.defer(send_later)) send_later(node, true);
    return made;
}

}  // namespace

nb::object ask(const Ref& r, nb::handle msg) {
    if (!r.target)
        throw nb::builtin_exception(nb::exception_type::runtime_error, "nobody is asked: this ref reaches nothing");
    if (!r.node || r.node->stopped.load()) stopped();
    auto [future, id] = r.node->starting() ? held_back(r, msg) : asked(r, msg);
    return awaited::ask(std::move(future), r.node, id);
}

PyObject* make(Ref&& ref) {
    try {
        return nb::cast(std::move(ref), nb::rv_policy::move).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

nb::object nobody() {
    auto schema = schema::Schema::of(nb::none(), false);
    if (!schema) errors::raise(std::move(schema.error()));
    Ref ref;
    ref.schema = *schema;
    ref.messages = schema::get(ref.schema).tree.message;
    return nb::cast(std::move(ref), nb::rv_policy::move);
}

void add(nb::module_& m) {
    auto cls = nb::class_<Ref>(
        m, "Ref",
        "A ref created by a system, which is the only kind that can be serialized.\n\nTwo refs to the same target "
        "are equal: what a ref carries besides it is the way to reach it from here. The schema\nit holds is the one "
        "its messages are written with, and `messages` is the node of that tree they travel as.",
        nb::type_slots(slots));
    cls.def("__repr__", [](const Ref& r) -> std::string {
        if (!r.target) return "Ref(nobody)";
        if (auto* e = std::get_if<core::node::Entity>(&*r.target)) return fmt::format("Ref({}/{})", e->actor, e->key);
        const auto& reply = std::get<core::node::Reply>(*r.target);
        return fmt::format("Ref(reply {} to {})", reply.id, reply.node.address ? *reply.node.address : "local");
    });
    cls.def("__eq__", [](const Ref& a, nb::handle b) -> nb::object {
        if (!is_ref(b.ptr())) return nb::borrow(Py_NotImplemented);
        return nb::bool_(same(a.target, get(b.ptr()).target));
    }, nb::arg("other").none());
    cls.def("__ne__", [](const Ref& a, nb::handle b) -> nb::object {
        if (!is_ref(b.ptr())) return nb::borrow(Py_NotImplemented);
        return nb::bool_(!same(a.target, get(b.ptr()).target));
    }, nb::arg("other").none());
    cls.def("__hash__", [](const Ref& r) -> Py_hash_t { return hashed(r.target); });
    cls.def(
        "tell", [](const Ref& r, nb::handle msg) { tell(r, msg); }, nb::arg("msg").none(),
        "Send `msg` without waiting. Delivery is at most once.");
    cls.def(
        "ask", [](const Ref& r, nb::handle msg) { return ask(r, msg); }, nb::arg("msg").none(),
        "Send `msg`, an `Askable`, with a `reply_to` of its own, and wait for the value told to it.");
    cls.def_static("__class_getitem__", [](nb::handle item) { return generic::aliased(class_object, generic::subscript(item)); }, nb::arg("item").none());
    class_object = cls;
    signature::methods(cls, {{"tell", "tell($self, msg)"}, {"ask", "ask($self, msg)"}});
    signature::class_method(cls, "__class_getitem__", "__class_getitem__($cls, item)");
}

}  // namespace tavox::py::refs
