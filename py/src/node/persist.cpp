// The one door through which an activation touches the durable state of its
// key. A node without a cluster keeps it in its local store and, for a durable
// type, in the store object too, when the durability policy says so: at once,
// or once the type's period has passed.
#include <fmt/format.h>
#include <tavox/core/overload.hpp>

#include "errors.hpp"
#include "node/cluster.hpp"
#include "node/mod.hpp"
#include "node/writes.hpp"

namespace tavox::py::node {

namespace {

using core::store::Stored;

// The cluster's roads: the node task holds the key.
void persist_joined(cluster::Entered& entered, nb::handle future, const std::string& actor, const std::string& key,
                    Op op) {
    std::visit(core::overload::Overload{
                   [&](op::Take& o) { cluster::activate(entered, future, actor, key, std::move(o.initial)); },
                   [&](op::Write& o) {
                       cluster::commit(entered, future, actor, key, o.activation, std::move(o.pages), o.active);
                   },
                   [&](op::Delete& o) { cluster::delete_(entered, future, actor, key, o.activation, o.active); },
               },
               op);
}

// An activation starts from the local store, or from the store object for a
// durable key the local store does not know.
void take_here(Node& node, const std::string& actor, const std::string& key,
               const std::optional<storage::Durable>& durable, std::optional<Pages> initial, nb::handle future) {
    if (durable) {
        bool known;
        {
            std::lock_guard lock(node.local_store.mutex);
            known = node.local_store.value.knows(actor, key);
        }
        if (!known) {
            // The future stays pending until the store has answered.
            node.take_stored(actor, key, durable->limit, std::move(initial), nb::borrow(future));
            return;
        }
    }
    std::optional<core::store::Held> held;
    {
        std::lock_guard lock(node.local_store.mutex);
        held = node.local_store.value.restore(actor, key, std::nullopt, std::move(initial));
    }
    future.attr("set_result")(cluster::make_taken(std::move(held)));
}

// A write (`pages`) or a deletion, kept in the local store and handed to the
// durability policy for a durable type. A write the store keeps before it
// counts (every write) is counted and answered once the store answered.
void commit_here(Node& node, const std::string& actor, const std::string& key,
                 const std::optional<storage::Durable>& durable, std::optional<Pages> pages, bool active,
                 nb::handle future) {
    Stored record;
    {
        std::lock_guard lock(node.local_store.mutex);
        auto& local = node.local_store.value;
        if (!pages) {
            if (durable) record.stamp = local.write(actor, key, {}, false, true);
            else local.delete_(actor, key);
        } else {
            record.stamp = durable ? local.write(actor, key, *pages, active, false)
                                   : local.write(actor, key, std::move(*pages), active, false);
        }
    }
    if (durable) {
        record.pages = std::move(pages);
        core::durability::Effects effects;
        {
            std::lock_guard lock(node.durability.mutex);
            effects = node.durability.value.confirmed({actor, key}, std::move(record), durable->setting, !active,
                                                      storage::instant(node.now()));
        }
        bool waits = std::holds_alternative<core::durability::EveryWrite>(durable->setting);
        node.durably(std::move(effects), future, durable->limit);
        if (waits) return;
    }
    node.written.fetch_add(1);
    future.attr("set_result")(nb::none());
}

}  // namespace

nb::object Node::persist(const std::string& actor, const std::string& key, Op op) {
    if (auto* w = std::get_if<op::Write>(&op)) {
        nb::object hook;
        {
            std::lock_guard lock(writes.mutex);
            hook = writes.value;
        }
        if (hook) writes::shown(hook, w->pages);
    }
    nb::object future = this->future();
    if (auto entered = cluster()) {
        persist_joined(*entered, future, actor, key, std::move(op));
        return future;
    }
    {
        std::lock_guard lock(cluster_object.mutex);
        if (cluster_object.value) {
            future.attr("set_exception")(nb::steal(PyObject_CallOneArg(
                errors::unavailable(), nb::str(fmt::format("{}/{}: this node is not in its cluster", actor, key).c_str()).ptr())));
            return future;
        }
    }
    auto durable = this->durable(actor);
    std::visit(core::overload::Overload{
                   [&](op::Take& o) { take_here(*this, actor, key, durable, std::move(o.initial), future); },
                   [&](op::Write& o) { commit_here(*this, actor, key, durable, std::move(o.pages), o.active, future); },
                   [&](op::Delete&) { commit_here(*this, actor, key, durable, std::nullopt, false, future); },
               },
               op);
    return future;
}

}  // namespace tavox::py::node
