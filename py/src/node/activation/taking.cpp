// Taking the key, restoring it, and handing it to the type its pages name.
#include "node/activation/taking.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "callback.hpp"
#include "errors.hpp"
#include "node/activation/door.hpp"
#include "node/activation/ending.hpp"
#include "node/activation/running.hpp"
#include "node/activation/writing.hpp"
#include "node/cluster/taken.hpp"
#include "node/mod.hpp"
#include "node/activation/scheduling.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::activation {

using callback::done;
using core::outcome::Outcome;

// The error becomes plain text before the state is touched, so the life is given a string and no
// Python object.
void abort(nb::handle self, nb::python_error& error) {
    std::string text = nb::cast<std::string>(nb::str(error.value()));
    act(self, [&](State& s) { return s.life.aborted(std::move(text)); });
}

namespace {

// Goes on from the take, called by taking itself or as the continuation of its future. A failed
// take and a missing record both end in the life and raise nothing here; a record fills the state
// and leads to resume.
void held_by(nb::handle self, nb::handle future) {
    auto& a = get(self);
    nb::object result;
    try {
        result = future.attr("result")();
    } catch (nb::python_error& e) {
        std::string text = nb::cast<std::string>(nb::str(e.value()));
        act(self, [&](State& s) { return s.life.untaken(std::move(text)); });
        return;
    }
    auto record = cluster::taken(result);
    if (!record) {
        act(self, [](State& s) { return s.life.missing(); });
        return;
    }
    {
        auto lock = a.held();
        // Copied before the next line moves the pages out of the record. Both start equal as no
        // write is in flight yet: write advances `latest` when it issues, written advances `pages`
        // when it is confirmed.
        a.state.latest = record->pages;
        a.state.pages = std::move(record->pages);
        // The ticket is the claim that later writes and deletions carry.
        a.state.claim = record->ticket;
        a.state.initial.reset();
    }
    try {
        resume(self);
    } catch (nb::python_error& e) {
        abort(self, e);
        throw;
    }
}

}  // namespace

void begin(nb::handle self) {
    try {
        taking(self);
    } catch (nb::python_error& e) {
        abort(self, e);
        throw;
    }
}

// Chooses what a key with no record starts from: the initial state it was given, else the default
// of its type. With neither, the take carries no pages, and a key without a record ends as missing
// in held_by.
void taking(nb::handle self) {
    auto& a = get(self);
    actor::Shared def;
    std::optional<core::bytes::Bytes> initial;
    {
        auto lock = a.held();
        def = a.state.definition;
        initial = a.state.initial;
    }
    std::optional<Pages> fresh;
    if (initial) {
        const auto& schema = schema::get(def->state);
        // The given bytes are read as a value and written out again by pages_of, so a state that
        // does not fit the schema raises before anything is persisted.
        auto v = schema.read(def->state, schema.tree.message, *initial, a.node);
        if (!v) raise_failure(std::move(v.error()));
        fresh = pages_of(self, *def, *v);
    } else if (def->native && def->defaulted) {
        fresh = def->native->initial();
    } else if (def->defaulted) {
        fresh = pages_of(self, *def, def->initial);
    }
    nb::object future = a.node->persistence.persist(a.actor, a.key, op::Take{std::move(fresh)});
    // A take the node answered at once goes on now rather than a turn of the loop later.
    if (done(future)) {
        held_by(self, future);
        return;
    }
    then(self, future, [](nb::handle s, nb::handle f) { held_by(s, f); });
}

// Runs once for each type the key passes through. For a key of actor A whose pages name B, the
// first pass finds A defined and B as owner, and successor swaps the definition; the second pass
// finds B on both sides and starts it.
void resume(nb::handle self) {
    auto& a = get(self);
    actor::Shared def;
    std::string owner;
    Pages pages;
    bool ending = false;
    act(self, [&](State& s) {
        auto effects = s.life.resume();
        // A key that ends meanwhile winds down rather than run.
        ending = s.life.seen(false).ending();
        def = s.definition;
        owner = named(s.pages, a.actor);
        pages = s.pages;
        return effects;
    });
    if (ending) return;
    if (owner != def->name) {
        // The key was handed to another type with become: that type runs it,
        // and its schedules are read with that type's messages.
        successor(self, owner);
        return;
    }
    std::optional<core::bytes::Bytes> schedule_page;
    {
        auto lock = a.held();
        if (!def->native && a.state.life.restore()) {
            if (auto it = pages.find("@schedules"); it != pages.end()) schedule_page = it->second;
        }
    }
    // Restored before the body starts, because pages_of builds the schedules page from the entries
    // in memory: a write made before they are back would leave them out of the record.
    if (schedule_page) restore(self, *schedule_page);
    if (def->native) {
        {
            auto lock = a.held();
            std::erase_if(a.state.pages, [](const auto& page) { return page.first.starts_with('@'); });
        }
        attempt(self);
        return;
    }
    // The name of the type is the activation's own page and no part of the state the schema reads.
    pages.erase("@behavior");
    nb::object v = state_of(*def, pages, a.node);
    {
        auto lock = a.held();
        a.state.value = std::move(v);
    }
    attempt(self);
}

void refuse_waiting(nb::handle self, Outcome (*outcome)(std::string_view, std::string_view), const std::string& text) {
    auto& a = get(self);
    core::mailbox::Drained drained;
    {
        auto lock = a.held();
        // The mailbox is emptied in one go under the lock, and the answers are sent after it is
        // released.
        drained = a.state.mailbox.drain();
    }
    for (auto& d : drained.deliveries) {
        if (d.reply) {
            // The asker reads why, as a tell's drop is reported with it.
            auto answer = outcome(d.actor, d.key);
            if (auto* u = std::get_if<core::outcome::Unreached>(&answer)) u->cause = text;
            a.node->replies.answer(*d.reply, std::move(answer));
        } else {
            a.node->intake.dropped(d.actor, d.key, text);
        }
    }
    call(self, drained.parked);
}

void call(nb::handle self, const std::vector<core::node::Target>& targets) {
    auto& a = get(self);
    for (const auto& t : targets) a.node->replies.answer(t, Outcome::full(a.actor, a.key));
}

void successor(nb::handle self, const std::string& name) {
    auto& a = get(self);
    if (auto def = a.node->catalog.resolve(name)) {
        {
            // The definition must change before resume runs, or resume would meet the same
            // mismatch and come straight back here.
            auto lock = a.held();
            a.state.definition = def;
        }
        resume(self);
        return;
    }
    if (a.node->observer.wants(Event::ActivationFailed)) {
        std::string text = fmt::format("{}/{} became {}, which this node does not have", a.actor, a.key, name);
        nb::object error = nb::steal(PyObject_CallOneArg(errors::unknown_actor(), nb::str(text.c_str()).ptr()));
        if (!error) throw nb::python_error();
        a.node->observer.observe(Event::ActivationFailed, nb::make_tuple(a.actor, a.key, error));
    }
    act(self, [&](State& s) { return s.life.aborted(fmt::format("this node does not have {}", name)); });
}

}  // namespace tavox::py::node::activation
