// The one door through which an activation touches the durable state of its
// key. A node without a cluster keeps it in its local store and, for a durable
// type, in the store object too, when the durability policy says so: at once,
// or once the type's period has passed; a joined node's node task holds it.
#include "node/persist.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nanobind/stl/string.h>
#include <tavox/core/overload.hpp>

#include "callback.hpp"
#include "errors.hpp"
#include "node/cluster/entered.hpp"
#include "node/cluster/taken.hpp"
#include "node/writes.hpp"

namespace tavox::py::node::persist {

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
void take_here(Persistence& p, const std::string& actor, const std::string& key,
               const std::optional<storage::Durable>& durable, std::optional<Pages> initial, nb::handle future) {
    if (durable) {
        bool known;
        {
            std::lock_guard lock(p.local_store.mutex);
            known = p.local_store.value.knows(actor, key);
        }
        if (!known) {
            // The future stays pending until the store has answered.
            p.take_stored(actor, key, durable->limit, std::move(initial), nb::borrow(future));
            return;
        }
    }
    std::optional<core::store::Held> held;
    {
        std::lock_guard lock(p.local_store.mutex);
        held = p.local_store.value.restore(actor, key, std::nullopt, std::move(initial));
    }
    future.attr("set_result")(cluster::make_taken(std::move(held)));
}

// A write (`pages`) or a deletion, kept in the local store and handed to the
// durability policy for a durable type. A write the store keeps before it
// counts (every write) is counted and answered once the store answered.
void commit_here(Persistence& p, double now, const std::string& actor, const std::string& key,
                 const std::optional<storage::Durable>& durable, std::optional<Pages> pages, bool active,
                 nb::handle future) {
    Stored record;
    {
        std::lock_guard lock(p.local_store.mutex);
        auto& local = p.local_store.value;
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
            std::lock_guard lock(p.durability.mutex);
            effects = p.durability.value.confirmed({actor, key}, std::move(record), durable->setting, !active,
                                                   storage::instant(now));
        }
        bool waits = std::holds_alternative<core::durability::EveryWrite>(durable->setting);
        p.durably(std::move(effects), future, durable->limit);
        if (waits) return;
    }
    p.written.fetch_add(1);
    future.attr("set_result")(nb::none());
}

}  // namespace

Persistence::Persistence(Ground& ground, const defaults::Settings& settings, observe::Observer& observer,
                         nb::object store)
    : store_object(std::move(store)), ground_(ground), settings_(settings), observer_(observer) {
    // A deleted key's record is dropped from the store once the deletion had
    // time to reach it.
    durability.value = core::durability::Policy(settings.leave_timeout.chrono());
}

nb::object Persistence::persist(const std::string& actor, const std::string& key, Op op) {
    if (auto* w = std::get_if<op::Write>(&op)) {
        if (nb::object hook = ground_.writes_hook()) writes::shown(hook, w->pages);
    }
    nb::object future = ground_.future();
    if (auto entered = ground_.cluster()) {
        persist_joined(*entered, future, actor, key, std::move(op));
        return future;
    }
    if (ground_.clustered()) {
        future.attr("set_exception")(nb::steal(PyObject_CallOneArg(
            errors::unavailable(), nb::str(fmt::format("{}/{}: this node is not in its cluster", actor, key).c_str()).ptr())));
        return future;
    }
    auto durable = this->durable(actor);
    std::visit(core::overload::Overload{
                   [&](op::Take& o) { take_here(*this, actor, key, durable, std::move(o.initial), future); },
                   [&](op::Write& o) {
                       commit_here(*this, ground_.now(), actor, key, durable, std::move(o.pages), o.active, future);
                   },
                   [&](op::Delete&) {
                       commit_here(*this, ground_.now(), actor, key, durable, std::nullopt, false, future);
                   },
               },
               op);
    return future;
}

// ---- The durable store of a node without a cluster ----------------------------

namespace {

using storage::Answer;

nb::object unavailable(const std::string& text) {
    nb::object e = nb::steal(PyObject_CallOneArg(errors::unavailable(), nb::str(text.c_str(), text.size()).ptr()));
    if (!e) throw nb::python_error();
    return e;
}

}  // namespace

double Persistence::limit(const std::string& actor) {
    auto durable = this->durable(actor);
    return durable ? durable->limit : settings_.write_timeout.in_seconds();
}

void Persistence::stow(const std::string& actor, const std::string& key, double limit,
                       const core::store::Storage& operation, storage::Completion done) {
    if (!store_object) {
        done(std::unexpected(std::string(storage::no_store)));
        return;
    }
    // The calls in flight are kept until they end, so that a graceful exit can
    // wait for them.
    auto self = ground_.kept();
    auto slot = std::make_shared<std::uintptr_t>(0);
    nb::object future = storage::perform(store_object, actor, key, limit, operation,
                                         [self, slot, done = std::move(done)](Answer outcome) mutable {
                                             if (*slot) {
                                                 auto& storing = self->storing;
                                                 std::lock_guard lock(storing.mutex);
                                                 storing.value.erase(*slot);
                                             }
                                             done(std::move(outcome));
                                         });
    if (future.is_none()) return;
    *slot = std::uintptr_t(future.ptr());
    std::lock_guard lock(storing.mutex);
    storing.value.insert_or_assign(*slot, std::move(future));
}

void Persistence::take_stored(const std::string& actor, const std::string& key, double limit,
                              std::optional<Pages> initial, nb::object future) {
    auto self = ground_.kept();
    stow(actor, key, limit, core::store::Storage::Load{},
         [self, actor, key, initial = std::move(initial), future](Answer outcome) mutable {
             if (callback::done(future)) return;
             if (!outcome) {
                 std::string text = fmt::format("{}/{}: the store could not be read: {}", actor, key, outcome.error());
                 self->reported(actor, key, false, text);
                 future.attr("set_exception")(unavailable(text));
                 return;
             }
             std::optional<core::store::Held> held;
             {
                 std::lock_guard lock(self->local_store.mutex);
                 auto& local = self->local_store.value;
                 held = local.restore(actor, key, std::move(*outcome), std::move(initial));
             }
             future.attr("set_result")(cluster::make_taken(std::move(held)));
         });
}

void Persistence::keep(const std::string& actor, const std::string& key, double limit, core::store::Stored save,
                       nb::object future) {
    auto self = ground_.kept();
    stow(actor, key, limit, core::store::Storage::Save{std::move(save)}, [self, actor, key, future](Answer outcome) {
        // A write counts as confirmed once the store kept it, and as failed
        // when the store refused it, whether or not its caller still waits.
        (outcome ? self->written : self->refused).fetch_add(1);
        if (callback::done(future)) return;
        if (outcome) {
            future.attr("set_result")(nb::none());
            return;
        }
        std::string text = fmt::format("{}/{}: the store did not keep the write: {}", actor, key, outcome.error());
        self->reported(actor, key, true, text);
        future.attr("set_exception")(unavailable(text));
    });
}

std::optional<storage::Durable> Persistence::durable(const std::string& actor) {
    auto def = ground_.resolve(actor);
    if (!def || !def->options.durable) return std::nullopt;
    storage::Durable out;
    if (auto* p = std::get_if<core::backoff::Duration>(&*def->options.durable)) out.setting = p->chrono();
    else out.setting = core::durability::EveryWrite{};
    out.limit = def->options.write_timeout.value_or(settings_.write_timeout).in_seconds();
    return out;
}

void Persistence::durably(core::durability::Effects effects, nb::handle waiter, std::optional<double> seconds) {
    namespace effect = core::durability::effects;
    for (auto& e : effects) {
        std::visit(core::overload::Overload{
                       [&](effect::Save& s) {
                           if (!s.waited) return flush(std::move(s), seconds);
                           keep(s.key.actor, s.key.key, seconds ? *seconds : limit(s.key.actor),
                                std::move(s.record), nb::borrow(waiter));
                       },
                       [&](effect::Forget& f) { unstore(std::move(f)); },
                       [&](effect::Arm& a) { armed(a.at); },
                   },
                   e);
    }
}

// The policy's timer: a loop callback at `at` hands it what came due.
void Persistence::armed(core::durability::Instant at) {
    auto self = ground_.kept();
    double delay = std::chrono::duration<double>(at - storage::instant(ground_.now())).count();
    ground_.call_later(std::max(delay, 0.0), callback::bare([self, at] {
                   core::durability::Effects due;
                   {
                       // The loop may run a callback a hair before its instant.
                       auto& durability = self->durability;
                       std::lock_guard lock(durability.mutex);
                       due = durability.value.fired(std::max(storage::instant(self->ground_.now()), at));
                   }
                   self->durably(std::move(due));
               }));
}

void Persistence::flush(core::durability::effects::Save save, std::optional<double> seconds) {
    {
        // The local store holds the key's latest state, which is what is
        // saved: a key revived since the write was planned is saved as it is
        // now, past its deletion. A key forgotten since has nothing left.
        std::lock_guard lock(local_store.mutex);
        auto now = local_store.value.stored(save.key.actor, save.key.key);
        if (!now) return;
        save.record = std::move(*now);
    }
    auto self = ground_.kept();
    core::store::Storage operation = core::store::Storage::Save{save.record};
    const core::node::Entity key = save.key;  // the callback takes `save`
    auto done = [self, save = std::move(save)](Answer outcome) mutable {
        if (outcome) return;
        self->reported(save.key.actor, save.key.key, true,
                                   fmt::format("{}/{}: the store did not keep a write: {}", save.key.actor,
                                               save.key.key, outcome.error()));
        core::durability::Effects again;
        {
            std::lock_guard lock(self->durability.mutex);
            auto& policy = self->durability.value;
            again = policy.refused(std::move(save), true, storage::instant(self->ground_.now()));
        }
        self->durably(std::move(again));
    };
    stow(key.actor, key.key, seconds ? *seconds : limit(key.actor), operation, std::move(done));
}

void Persistence::unstore(core::durability::effects::Forget forget) {
    if (!store_object) return;
    auto self = ground_.kept();
    core::store::Storage operation = core::store::Storage::Forget{forget.stamp};
    const core::node::Entity entity = forget.key;  // the callback takes `forget`
    auto done = [self, forget = std::move(forget)](Answer outcome) mutable {
        const auto& [actor, key] = forget.key;
        if (outcome) {
            std::lock_guard lock(self->local_store.mutex);
            self->local_store.value.purge(actor, key, forget.stamp);
            return;
        }
        self->reported(
            actor, key, true,
            fmt::format("{}/{}: the store did not forget the deletion: {}", actor, key, outcome.error()));
        core::durability::Effects again;
        {
            std::lock_guard lock(self->durability.mutex);
            auto& policy = self->durability.value;
            again = policy.unforgotten(std::move(forget), storage::instant(self->ground_.now()));
        }
        self->durably(std::move(again));
    };
    stow(entity.actor, entity.key, limit(entity.actor), operation, std::move(done));
}

void Persistence::reported(const std::string& actor, const std::string& key, bool write, std::string text) {
    if (!observer_.wants(observe::Event::WriteFailed)) return;
    using namespace ::tavox::node;
    observer_.observe(events::Event(events::WriteFailed{
        replication::service::Failure{replication::service::Failure::Kind::unavailable, std::move(text)}, actor, key,
        write ? events::Operation::write : events::Operation::activate}));
}

void Persistence::saved(std::move_only_function<void()> then) {
    if (!store_object) {
        then();
        return;
    }
    // What waits for its durable period is saved now: after the exit nothing
    // may be left to a timer of a loop that is about to close.
    core::durability::Effects now;
    {
        std::lock_guard lock(durability.mutex);
        now = durability.value.leaving();
    }
    durably(std::move(now));
    nb::list pending;
    {
        std::lock_guard lock(storing.mutex);
        for (const auto& [_, future] : storing.value) pending.append(future);
    }
    if (pending.size() == 0) {
        then();
        return;
    }
    nb::module_ asyncio = nb::module_::import_("asyncio");
    nb::dict kwargs;
    kwargs["timeout"] = settings_.leave_timeout.in_seconds();
    nb::object waited = asyncio.attr("ensure_future")(asyncio.attr("wait")(pending, **kwargs));
    callback::when_done(waited, [then = std::move(then)](nb::handle) mutable { then(); });
}

}  // namespace tavox::py::node::persist
