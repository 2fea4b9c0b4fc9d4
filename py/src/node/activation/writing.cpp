// The key's state: read, written, deleted, and what confirmed writes keep.
#include "node/activation/writing.hpp"

#include <fmt/format.h>

#include "callback.hpp"
#include "errors.hpp"
#include "node/activation/door.hpp"
#include "node/activation/ending.hpp"
#include "node/activation/running.hpp"
#include "node/mod.hpp"
#include "node/activation/scheduling.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::activation {

using callback::done;

// An empty value has two causes, told apart by the life under the same lock: a confirmed deletion
// of a type without default, or a body that has not started yet.
nb::object value(nb::handle self) {
    auto& a = get(self);
    auto lock = a.held();
    if (a.state.value) return a.state.value;
    bool deleted = a.state.life.deleted();
    lock.unlock();
    if (deleted)
        throw nb::builtin_exception(
            nb::exception_type::runtime_error,
            fmt::format("the state of {}/{} was deleted, and its type has no default to go on from", a.actor, a.key)
                .c_str());
    throw nb::builtin_exception(nb::exception_type::runtime_error, "the state is read before the body starts");
}

Pages pages_of(nb::handle self, const actor::Definition& definition, nb::handle state) {
    auto& a = get(self);
    auto pages = schema::get(definition.state).write_pages(state.ptr());
    if (!pages) raise_failure(std::move(pages.error()));
    // The page is written only when the running type is not the key's own: a key of actor A run by
    // A carries none, run by B it carries B, which resume reads after the next take.
    if (definition.name != a.actor)
        (*pages)["@behavior"] = core::bytes::Bytes(definition.name.begin(), definition.name.end());
    std::optional<core::bytes::Bytes> page;
    {
        auto lock = a.held();
        page = schedules_page(a.state.schedules);
    }
    if (page) (*pages)["@schedules"] = std::move(*page);
    return std::move(*pages);
}

// Starts from the confirmed pages, so the state is passed on as bytes and is not read or written
// through a schema.
Pages handed_over(nb::handle self, const actor::Definition& def) {
    auto& a = get(self);
    Pages pages;
    std::optional<core::bytes::Bytes> schedules;
    {
        auto lock = a.held();
        pages = a.state.pages;
        schedules = schedules_page(a.state.schedules);
    }
    // Both pages are dropped before they are set, as neither is set in every case. When a key of
    // actor A went to B and now returns to A, a leftover page would still name B; an emptied list
    // would likewise leave the old schedules.
    pages.erase("@schedules");
    pages.erase("@behavior");
    if (def.name != a.actor) pages["@behavior"] = core::bytes::Bytes(def.name.begin(), def.name.end());
    if (schedules) pages["@schedules"] = std::move(*schedules);
    return pages;
}

namespace {

void became_refused(Activation& a) {
    throw nb::builtin_exception(
        nb::exception_type::runtime_error,
        fmt::format("{}/{} became another behavior, which owns the state now", a.actor, a.key).c_str());
}

// Settles one write: `persisted` is the store's future, `future` the one the caller of write
// holds. Whatever the outcome, the life is told at the end that the write has settled.
void written(nb::handle self, nb::handle persisted, nb::handle future, Wrote& wrote) {
    auto& a = get(self);
    std::optional<nb::python_error> failure;
    try {
        persisted.attr("result")();
    } catch (nb::python_error& e) {
        failure.emplace(std::move(e));
    }
    if (!failure) {
        nb::object outcome = wrote.answer && wrote.value ? wrote.value : nb::none();
        core::activation::Effects became;
        {
            auto lock = a.held();
            // A write confirmed after a later one keeps nothing of its own:
            // what the key holds is the later write.
            if (wrote.number > a.state.applied) {
                // With writes 1 and 2 in flight and 2 confirmed first, this becomes 2; when 1 is
                // confirmed later, 1 is not above 2 and the block is skipped.
                a.state.applied = wrote.number;
                a.state.pages = wrote.pages;
                if (wrote.delete_) {
                    // A deletion sets the value even when it is empty, which is how value learns
                    // that there is no state. Another write without a value leaves the one in
                    // place.
                    a.state.value = wrote.value;
                } else if (wrote.value) {
                    a.state.value = wrote.value;
                }
                a.state.life.kept(wrote.delete_);
            }
            if (wrote.become) became = a.state.life.became(a.state.run && a.state.run->waiting);
        }
        carry(self, became);
        // A future that is already done, such as one its awaiter cancelled, raises when a result
        // is set on it.
        if (!done(future)) future.attr("set_result")(outcome);
    } else if (failure->matches(errors::fencing())) {
        // The exception never reaches the body: its task is cancelled, and so
        // is the write it may be awaiting, which would otherwise never settle.
        release(self);
        if (!done(future)) future.attr("cancel")();
    } else if (!done(future)) {
        future.attr("set_exception")(failure->value());
    }
    // A run that ended while this write was in flight goes on once it settles.
    auto s = settings(a);
    core::activation::Effects effects;
    nb::object exception;
    {
        auto lock = a.held();
        bool held = held_back(a.state);
        effects = a.state.life.settled(queued(a.state), backoff(s));
        // The exception of a run that was held back until now is taken out as it is freed, so it
        // is handed on once.
        if (held && !held_back(a.state)) exception = std::exchange(a.state.run->exception, nb::object());
    }
    carry(self, effects, exception);
}

}  // namespace

nb::object write(nb::handle self, Wrote wrote) {
    auto& a = get(self);
    nb::object future = a.node->future();
    std::uint64_t claim;
    {
        auto lock = a.held();
        claim = a.state.claim;
        // The pages and the number are set under one lock, so the highest number belongs to the
        // latest pages. This happens at issue, before the store has confirmed anything.
        a.state.latest = wrote.pages;
        wrote.number = ++a.state.issued;
    }
    Op op = wrote.delete_ ? Op(op::Delete{claim, true}) : Op(op::Write{claim, wrote.pages, true});
    nb::object persisted = a.node->persistence.persist(a.actor, a.key, std::move(op));
    // Shared with the continuation, which needs the pages, value and flags after this call has
    // returned.
    auto kept = std::make_shared<Wrote>(std::move(wrote));
    then(self, persisted, [future, kept](nb::handle s, nb::handle p) { written(s, p, future, *kept); });
    {
        // Told only after the persist call and its continuation are in place: if either throws,
        // the life does not count a write that written would never settle.
        auto lock = a.held();
        a.state.life.issued();
    }
    return future;
}

nb::object stored(nb::handle self, nb::handle state, bool answer) {
    auto& a = get(self);
    actor::Shared def;
    {
        auto lock = a.held();
        if (a.state.life.become()) {
            lock.unlock();
            became_refused(a);
        }
        def = a.state.definition;
    }
    // The pages are made at the call, so a later change to the state object is not part of this
    // write.
    Pages pages = pages_of(self, *def, state);
    return write(self, Wrote{std::move(pages), nb::borrow(state), false, answer, false});
}

nb::object remove(nb::handle self) {
    auto& a = get(self);
    std::vector<nb::object> timers;
    actor::Shared def;
    {
        auto lock = a.held();
        if (a.state.life.become()) {
            lock.unlock();
            became_refused(a);
        }
        // The entries go before pages_of is called below, so the default state is written without
        // a schedules page. Their timers are cancelled once the lock is released.
        timers = unarmed(a.state.schedules);
        a.state.schedules.clear();
    }
    for (auto& t : timers) cancel_handle(t);
    {
        auto lock = a.held();
        def = a.state.definition;
    }
    Pages pages;
    nb::object v;
    // Without a default the pages and the value stay empty, and once the deletion is confirmed
    // value raises.
    if (def->defaulted) {
        pages = pages_of(self, *def, def->initial);
        v = def->initial;
    }
    return write(self, Wrote{std::move(pages), std::move(v), false, false, true});
}

}  // namespace tavox::py::node::activation
