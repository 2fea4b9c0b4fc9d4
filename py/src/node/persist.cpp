// The one door through which an activation touches the durable state of its
// key. A node without a cluster keeps it in its local store and, for a durable
// type, in the store object too: at once, or once the type's period has passed.
#include <fmt/format.h>

#include "errors.hpp"
#include "node/cluster.hpp"
#include "node/mod.hpp"
#include "node/writes.hpp"

namespace tavox::py::node {

namespace {

using core::store::Stored;

// A durable type's setting: write-through, or the period of its flushes.
struct Durable {
    bool through = false;
    Duration period;
    double limit = 0;  // seconds a store call may take
};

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
        std::visit(
            [&](auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, op::Take>) {
                    cluster::activate(*entered, future, actor, key, std::move(o.initial));
                } else if constexpr (std::is_same_v<T, op::Write>) {
                    cluster::commit(*entered, future, actor, key, o.activation, std::move(o.pages), o.active);
                } else {
                    cluster::delete_(*entered, future, actor, key, o.activation, o.active);
                }
            },
            op);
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
    std::optional<Durable> durable;
    if (auto def = resolve(actor); def && def->options.durable) {
        durable.emplace();
        if (auto* p = std::get_if<Duration>(&*def->options.durable)) {
            durable->period = *p;
        } else {
            durable->through = true;
        }
        durable->limit = def->options.write_timeout.value_or(settings.write_timeout).in_seconds();
    }
    // The immediate flush of a period type: a flush planned earlier finds
    // nothing left to save.
    auto flush_now = [&](Stored save) {
        {
            std::lock_guard lock(local_store.mutex);
            local_store.value.due(actor, key);
        }
        flush(actor, key, durable->limit, std::move(save), durable->period);
    };
    std::visit(
        [&](auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, op::Take>) {
                bool known = true;
                if (durable) {
                    std::lock_guard lock(local_store.mutex);
                    known = local_store.value.knows(actor, key);
                }
                if (!known) {
                    // The future stays pending until the store has answered.
                    take_stored(actor, key, durable->limit, std::move(o.initial), future);
                    return;
                }
                std::optional<core::store::Held> held;
                {
                    std::lock_guard lock(local_store.mutex);
                    held = local_store.value.restore(actor, key, std::nullopt, std::move(o.initial));
                }
                future.attr("set_result")(cluster::make_taken(std::move(held)));
            } else if constexpr (std::is_same_v<T, op::Write>) {
                if (!durable) {
                    {
                        std::lock_guard lock(local_store.mutex);
                        local_store.value.write(actor, key, std::move(o.pages), o.active, false);
                    }
                    written.fetch_add(1);
                    future.attr("set_result")(nb::none());
                    return;
                }
                Stored save;
                {
                    std::lock_guard lock(local_store.mutex);
                    save.stamp = local_store.value.write(actor, key, o.pages, o.active, false);
                }
                save.pages = std::move(o.pages);
                if (durable->through) {
                    // Counted once the store has kept it.
                    keep(actor, key, durable->limit, std::move(save), future);
                    return;
                }
                written.fetch_add(1);
                if (o.active) {
                    bool first;
                    {
                        std::lock_guard lock(local_store.mutex);
                        first = local_store.value.unsaved(actor, key);
                    }
                    if (first) plan(actor, key, durable->limit, durable->period);
                } else {
                    flush_now(std::move(save));
                }
                future.attr("set_result")(nb::none());
            } else {
                if (!durable) {
                    {
                        std::lock_guard lock(local_store.mutex);
                        local_store.value.delete_(actor, key);
                    }
                    written.fetch_add(1);
                    future.attr("set_result")(nb::none());
                    return;
                }
                Stored save;
                {
                    std::lock_guard lock(local_store.mutex);
                    save.stamp = local_store.value.write(actor, key, {}, false, true);
                }
                forgetting(actor, key, durable->limit, save.stamp);
                if (durable->through) {
                    keep(actor, key, durable->limit, std::move(save), future);
                    return;
                }
                written.fetch_add(1);
                flush_now(std::move(save));
                future.attr("set_result")(nb::none());
            }
        },
        op);
    return future;
}

}  // namespace tavox::py::node
