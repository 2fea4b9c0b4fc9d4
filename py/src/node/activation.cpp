/*
 * Runs the life of one key on its node. `begin` leads through `taking`, `held_by` and `resume` to
 * `attempt`: the record is taken, the state built and the body started. `read` and `wake` then
 * hand messages to the body, and `write` and `written` keep its state. The `life` in the state
 * decides what comes next and answers with effects, which `carry` performs for a run and `end` for
 * an ending. The state is guarded by the lock of `held()`, let go before a step that takes it
 * again, so code that locks a second time checks the run's number anew.
 */
#include "node/activation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "awaited.hpp"
#include "callback.hpp"
#include "errors.hpp"
#include "node/cluster/taken.hpp"
#include "node/context.hpp"
#include "node/mod.hpp"
#include "node/native.hpp"
#include "node/schedules.hpp"
#include "schema/load.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::activation {

namespace {

using callback::done;
using core::outcome::Outcome;

nb::object class_object;  // kept: the module does not hold it

// Whether `number` is still the run the life has. Callers dereference `state.run` on a true
// answer, which rests on the rule that `synced` checks.
bool current(const State& s, std::uint64_t number) { return s.life.current(number); }

void cancel_handle(nb::handle h) {
    // A null handle is accepted, so callers can pass a source task that was never made.
    if (h) h.attr("cancel")();
}

double seconds(actor::Duration d) { return d.in_seconds(); }

bool native_type(Activation& a) {
    // Read under the lock because `successor` may put another definition in place.
    auto lock = a.held();
    return bool(a.state.definition->native);
}

nb::object stop_iteration() { return nb::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration)); }

template <class E>
bool has(const core::activation::Effects& effects) {
    return std::ranges::any_of(effects, [](const auto& e) { return std::holds_alternative<E>(e); });
}

// A schema failure as the Python exception it stands for.
[[noreturn]] void raise_failure(schema::failure::Failure&& f) { errors::raise(std::move(f)); }

}  // namespace

void add(nb::module_& m) {
    auto cls = nb::class_<Activation>(m, "Activation", "The life of one key on the node that owns it.");
    class_object = nb::borrow(cls);
    // Off the module, the class cannot be reached there by name; `class_object` keeps it alive for
    // `make`.
    nb::delattr(m, "Activation");
}

nb::object make(std::string actor, std::string key, std::shared_ptr<Node> node, const actor::Shared& def) {
    nb::object self = nb::inst_alloc(class_object);
    // Built in the raw storage from `inst_alloc`. The object counts as an instance, with its
    // destructor run by nanobind, from `inst_mark_ready` on.
    new (nb::inst_ptr<Activation>(self)) Activation(std::move(actor), std::move(key), Node::clock(), std::move(node), def);
    nb::inst_mark_ready(self);
    return self;
}

// There is no type check here: a handle that may be something else goes through `is_activation`
// first. The reference lives as long as the Python object does.
Activation& get(nb::handle activation) { return *nb::inst_ptr<Activation>(activation); }
bool is_activation(nb::handle h) { return nb::isinstance<Activation>(h); }

Settings settings(Activation& a) {
    actor::Shared def;
    {
        auto lock = a.held();
        // The copy of the shared pointer keeps the options alive if the key changes its type
        // meanwhile.
        def = a.state.definition;
    }
    const auto& s = a.node->settings;
    const auto& o = def->options;
    // An option of the type wins over the node's setting. With an `idle_after` of 10 s on the type
    // and 60 s on the node the result is 10 s, and without the former 60 s. `leave_timeout` is the
    // node's alone.
    return Settings{o.idle_after.value_or(s.idle_after), o.ask_timeout.value_or(s.ask_timeout),
                    o.write_timeout.value_or(s.write_timeout), s.leave_timeout, o.backoff.value_or(s.backoff)};
}

void then(nb::handle activation, nb::handle future, std::function<void(nb::handle, nb::handle)> continuation) {
    // The closure holds a reference to the activation, which therefore outlives the wait on the
    // future.
    callback::when_done(future, [a = nb::borrow(activation), c = std::move(continuation)](nb::handle finished) {
        c(a, finished);
    });
}

std::string named(const Pages& pages, const std::string& fallback) {
    // `pages_of` writes this page just when the key runs a type other than its own actor. A key of
    // `A` that became `B` has `B` here; without the page the fallback `A` is the answer.
    auto it = pages.find("@behavior");
    if (it == pages.end()) return fallback;
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(it->second.data()),
                                                     Py_ssize_t(it->second.size()), "replace"));
    if (!text) throw nb::python_error();
    return nb::cast<std::string>(text);
}

nb::object state_of(const actor::Definition& definition, const Pages& pages, const std::shared_ptr<Node>& node) {
    const auto& schema = schema::get(definition.state);
    const auto& tree = schema.tree;
    // A dataclass state is kept as one page per field, under the field's name; any other state is
    // the single page ".".
    if (const auto* d = std::get_if<core::schema::ir::kind::Dataclass>(&tree.nodes[tree.root])) {
        schema::load::Slots slots(d->fields.size());
        for (std::size_t i = 0; i < d->fields.size(); ++i) {
            auto it = pages.find(d->fields[i].name);
            // A field without a page leaves its slot as it was, and `build` decides what that
            // means.
            if (it == pages.end()) continue;
            schema::load::Loader loader(schema, definition.state, node, it->second);
            PyObject* v = loader.read(d->fields[i].node);
            // A page holds exactly one value. Bytes left after it make the page invalid, and the
            // value just read is released.
            if (v && !loader.reader.at_end()) {
                Py_DECREF(v);
                v = nullptr;
                loader.failure = schema::failure::Failure::schema("the payload holds more than one value");
            }
            if (!v) {
                // The slots own what earlier fields gave, which has to be released before the
                // throw.
                for (auto*& s : slots) Py_CLEAR(s);
                // `under` adds the field's name to the failure, so that the message can say where
                // it happened.
                raise_failure(std::move(loader.failure).under(d->fields[i].name));
            }
            slots[i] = v;
        }
        schema::load::Loader loader(schema, definition.state, node, {});
        PyObject* built = loader.build(tree.root, slots);
        if (!built) raise_failure(std::move(loader.failure));
        return nb::steal(built);
    }
    auto it = pages.find(".");
    if (it == pages.end()) raise_failure(schema::failure::Failure::schema("missing page '.'"));
    auto v = schema.read(definition.state, tree.root, it->second, node);
    if (!v) raise_failure(std::move(v.error()));
    return std::move(*v);
}

// ---- Taking the key -------------------------------------------------------

void abort(nb::handle self, nb::python_error& error) {
    auto& a = get(self);
    std::string text = nb::cast<std::string>(nb::str(error.value()));
    // The order counts: the key is vacated, then its waiting messages are refused, and `finish`
    // comes last because it looks at whether the node has activations left.
    a.node->intake.vacate(self);
    refuse_waiting(self, &Outcome::unreached, text);
    finish(self);
}

namespace {

void held_by(nb::handle self, nb::handle future) {
    auto& a = get(self);
    nb::object result;
    try {
        // Raises what the take failed with. The waiting asks then get the outcome unreached with
        // no body having run.
        result = future.attr("result")();
    } catch (nb::python_error& e) {
        std::string text = nb::cast<std::string>(nb::str(e.value()));
        a.node->intake.vacate(self);
        refuse_waiting(self, &Outcome::unreached, text);
        finish(self);
        return;
    }
    auto record = cluster::taken(result);
    // No record came back: the key has none and `taking` had no pages to start it with. Asks are
    // answered missing, not unreached.
    if (!record) {
        a.node->intake.vacate(self);
        refuse_waiting(self, &Outcome::missing, "the key was not started");
        finish(self);
        return;
    }
    {
        auto lock = a.held();
        // Copied before the next line moves the pages out. `latest` follows writes as they are
        // issued and `pages` as they are confirmed; here the two are equal.
        a.state.latest = record->pages;
        a.state.pages = std::move(record->pages);
        a.state.claim = record->ticket;
        // The initial state has served its purpose in the take.
        a.state.initial.reset();
    }
    try {
        resume(self);
    } catch (nb::python_error& e) {
        // `resume` may fail on pages that do not fit the type. Ending the activation first keeps
        // the waiting askers from being left without an answer.
        abort(self, e);
        throw;
    }
}

}  // namespace

void begin(nb::handle self) {
    try {
        taking(self);
    } catch (nb::python_error& e) {
        // When the take was answered at once, `held_by` may already have aborted and its error
        // arrives here too. The second pass finds the mailbox drained, and `finish` guards itself
        // against a repeat.
        abort(self, e);
        throw;
    }
}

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
    // The pages offered for a new key, in order of preference: the initial state that was sent,
    // the native type's own, the type's default. If none applies, `fresh` stays empty.
    if (initial) {
        const auto& schema = schema::get(def->state);
        // The initial state arrives encoded as a message, so it is read as one and then split into
        // pages.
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

void resume(nb::handle self) {
    auto& a = get(self);
    actor::Shared def;
    std::string owner;
    Pages pages;
    {
        auto lock = a.held();
        // The activation may have been told to leave while its key was being taken; it then winds
        // down without starting a body.
        if (has<core::activation::effect::WindDown>(a.state.life.resume())) {
            // `wound_down` takes the lock itself.
            lock.unlock();
            wound_down(self);
            return;
        }
        def = a.state.definition;
        owner = named(a.state.pages, a.actor);
        pages = a.state.pages;
    }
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
    if (schedule_page) schedules::restore(self, *schedule_page);
    if (def->native) {
        {
            auto lock = a.held();
            // Pages starting with '@' are this layer's own records, such as `@behavior`, and are
            // not part of a native body's state.
            std::erase_if(a.state.pages, [](const auto& page) { return page.first.starts_with('@'); });
        }
        attempt(self);
        return;
    }
    pages.erase("@behavior");
    // Built without the lock, since this creates Python objects and may run Python code.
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
        // Emptied in one step under the lock and answered after it, as the answers go out through
        // other parts of the node.
        drained = a.state.mailbox.drain();
    }
    for (auto& d : drained.deliveries) {
        // An ask has a reply target and gets the outcome; a plain send has nobody to tell, so it
        // is reported as dropped with the reason.
        if (d.reply) {
            a.node->replies.answer(*d.reply, outcome(d.actor, d.key));
        } else {
            a.node->intake.dropped(d.actor, d.key, text);
        }
    }
    call(self, drained.parked);
}

void call(nb::handle self, const std::vector<core::node::Target>& targets) {
    auto& a = get(self);
    // Each target gets the outcome full. This serves senders still parked when the mailbox is
    // drained as well as those woken by a take or a withdrawal.
    for (const auto& t : targets) a.node->replies.answer(t, Outcome::full(a.actor, a.key));
}

void successor(nb::handle self, const std::string& name) {
    auto& a = get(self);
    if (auto def = a.node->catalog.resolve(name)) {
        {
            auto lock = a.held();
            a.state.definition = def;
        }
        // The pages stay as they are: `resume` reads them again, this time with the new type's
        // schema.
        resume(self);
        return;
    }
    // Asked first, so that the text and the exception are built just when somebody observes the
    // event.
    if (a.node->observer.wants(Event::ActivationFailed)) {
        std::string text = fmt::format("{}/{} became {}, which this node does not have", a.actor, a.key, name);
        nb::object error = nb::steal(PyObject_CallOneArg(errors::unknown_actor(), nb::str(text.c_str()).ptr()));
        if (!error) throw nb::python_error();
        a.node->observer.observe(Event::ActivationFailed, nb::make_tuple(a.actor, a.key, error));
    }
    a.node->intake.vacate(self);
    refuse_waiting(self, &Outcome::unreached, fmt::format("this node does not have {}", name));
    finish(self);
}

// ---- Runs -----------------------------------------------------------------

namespace {

namespace life = core::activation;

bool queued(const State& s) { return !s.mailbox.empty(); }

life::Backoff backoff(const Settings& s) {
    // The life counts in seconds as plain numbers: a first delay of 100 ms becomes 0.1.
    return life::Backoff{s.backoff.first.in_seconds(), s.backoff.factor, s.backoff.limit.in_seconds()};
}

// The run's Python side is there exactly while the life has a run.
void synced(const State& s) {
    if (bool(s.run) != bool(s.life.run())) core::broken::invariant("activation: a run without its task's side");
}

// The run's task ended and its end waits for writes in flight.
bool held_back(const State& s) {
    return s.life.run() && std::holds_alternative<life::phase::Ended>(s.life.run()->phase);
}

void restart_timer(nb::handle self, std::uint64_t number);

// The run's side is let go: its reader leaves, its source is cancelled.
void forsake(nb::handle self) {
    auto& a = get(self);
    std::optional<Run> run;
    {
        auto lock = a.held();
        run = std::move(a.state.run);
        // An optional that was moved from still holds a value; without the reset `synced` would
        // find a run the life no longer has.
        a.state.run.reset();
        synced(a.state);
    }
    if (run) forsaken(*a.node, std::move(*run));
}

// The read the body waits on ends with StopAsyncIteration.
void stop_read(nb::handle self) {
    auto& a = get(self);
    nb::object waiting;
    {
        auto lock = a.held();
        // Taking the future out of the run claims it: whoever takes it settles it, and others find
        // none.
        if (a.state.run) waiting = std::exchange(a.state.run->waiting, nb::object());
    }
    // The body may have cancelled the read already, and asyncio raises when a finished future is
    // set again.
    if (waiting && !done(waiting)) waiting.attr("set_exception")(stop_iteration());
}

// The body's task is cancelled; a read it waits on gets nothing more.
void cancel_body(nb::handle self) {
    auto& a = get(self);
    nb::object task;
    {
        auto lock = a.held();
        if (a.state.run) {
            // Dropped unsettled, so no later message can be given to a body that is being
            // cancelled.
            a.state.run->waiting = nb::object();
            task = a.state.run->task;
        }
    }
    if (task) task.attr("cancel")();
}

void failed(nb::handle self, bool answer, nb::handle exception) {
    auto& a = get(self);
    std::optional<Deliver> message;
    {
        auto lock = a.held();
        // Taken out of the run whether it will be answered or not. Without `answer` it is cleared
        // below, so the failure is reported but no reply is sent.
        if (a.state.run) message = std::exchange(a.state.run->message, std::nullopt);
    }
    if (!answer) message.reset();
    ended_by(self, message, exception);
}

// The type a become named takes the key over: another type, or this one afresh.
void hand(nb::handle self) {
    auto& a = get(self);
    std::string owner;
    bool differs;
    {
        auto lock = a.held();
        owner = named(a.state.pages, a.actor);
        differs = owner != a.state.definition->name;
        // The message in hand belonged to the body that became something else, so it is let go
        // here without an answer.
        if (a.state.run) a.state.run->message.reset();
    }
    // If `A` became `B` the names differ and `B` takes over; if `A` became `A` again the same
    // definition starts afresh.
    if (differs) {
        successor(self, owner);
    } else {
        attempt(self);
    }
}

// Carries out what the life decided, in order; `exception` is what the
// run's body raised, for its failure's report.
void carry(nb::handle self, const life::Effects& effects, nb::handle exception = nb::handle()) {
    auto& a = get(self);
    // The order is the life's and has to be kept: a run is to be let go, for instance, before the
    // next step builds on its absence.
    for (const auto& effect : effects) {
        if (std::holds_alternative<life::effect::Start>(effect)) {
            if (native_type(a)) {
                native::again(self);
            } else {
                start(self);
            }
        } else if (std::holds_alternative<life::effect::Forsake>(effect)) {
            forsake(self);
        } else if (const auto* arm = std::get_if<life::effect::Arm>(&effect)) {
            a.node->intake.idle(self, arm->run, arm->at);
        } else if (const auto* r = std::get_if<life::effect::Restart>(&effect)) {
            // The run's number travels with the timer, so the life can tell whether the restart
            // still concerns it.
            a.node->call_later(r->delay, callback::bare([s = nb::borrow(self), n = r->run] { restart_timer(s, n); }));
        } else if (std::holds_alternative<life::effect::Stop>(effect)) {
            if (native_type(a)) {
                native::idle_released(self);
            } else {
                stop_read(self);
            }
        } else if (std::holds_alternative<life::effect::Cancel>(effect)) {
            cancel_body(self);
        } else if (const auto* f = std::get_if<life::effect::Failed>(&effect)) {
            failed(self, f->answer, exception);
        } else if (std::holds_alternative<life::effect::Hand>(effect)) {
            hand(self);
        } else if (std::holds_alternative<life::effect::Deactivate>(effect)) {
            deactivate(self);
        } else if (std::holds_alternative<life::effect::WindDown>(effect)) {
            wound_down(self);
        }
    }
}

void task_done(nb::handle self, std::uint64_t number, nb::handle task) {
    auto& a = get(self);
    nb::object exception;
    // Checked first, because asking a cancelled task for its exception raises. A cancelled body
    // counts as ended without a failure.
    if (!callback::cancelled(task)) {
        nb::object e = task.attr("exception")();
        if (!e.is_none()) exception = std::move(e);
    }
    // Before the lock, which `settings` takes itself.
    auto s = settings(a);
    nb::object reader;
    life::Effects effects;
    {
        auto lock = a.held();
        if (!current(a.state, number)) return;
        auto& run = *a.state.run;
        // An empty task is how `release` and `wound_down` see that no body is running.
        run.task = nb::object();
        reader = std::exchange(run.reader, nb::object());
        effects = a.state.life.ended(number, bool(exception), queued(a.state), backoff(s));
        // With writes still in flight the life holds the end back. The exception is kept in the
        // run until `written` passes it on with the effects.
        if (held_back(a.state)) run.exception = exception;
    }
    if (reader) a.node->runs.leave(reader);
    carry(self, effects, exception);
}

void restart_timer(nb::handle self, std::uint64_t number) {
    auto& a = get(self);
    auto s = settings(a);
    life::Effects effects;
    {
        // No check of the number here: the life gets it and decides whether this timer still means
        // anything.
        auto lock = a.held();
        effects = a.state.life.restart(number, queued(a.state), backoff(s));
    }
    carry(self, effects);
}

}  // namespace

void start(nb::handle self) {
    auto& a = get(self);
    std::uint64_t hold = a.node->hold();
    std::uint64_t number;
    std::optional<Run> old;
    actor::Shared def;
    {
        auto lock = a.held();
        if (a.state.life.finished()) return;
        number = a.state.life.start();
        // The earlier run, if there is one, is moved out and let go below, once the lock is free.
        old = std::move(a.state.run);
        a.state.run.emplace();
        a.state.run->hold = hold;
        synced(a.state);
        def = a.state.definition;
    }
    if (old) forsaken(*a.node, std::move(*old));
    nb::object task;
    try {
        nb::object ctx = context::make(self, a.node, number);
        nb::object coro = def->body(ctx);
        // Calling the body may run Python code, so neither this nor the task's creation happens
        // under the lock.
        task = a.node->running().attr("create_task")(coro);
    } catch (nb::python_error& e) {
        // A body that cannot start ends the activation; its messages are refused.
        std::optional<Run> run;
        {
            auto lock = a.held();
            if (current(a.state, number)) {
                run = std::move(a.state.run);
                a.state.run.reset();
                // The life drops its run together with `state.run`, so that both sides agree
                // before `abort` goes on.
                a.state.life.drop();
            }
        }
        if (run) forsaken(*a.node, std::move(*run));
        abort(self, e);
        throw;
    }
    then(self, task, [number](nb::handle s, nb::handle t) { task_done(s, number, t); });
    bool registered = false;
    {
        auto lock = a.held();
        // The lock was free while the task was made, so the run may be over by now; its task is
        // then not entered in the node's table.
        if (current(a.state, number)) {
            a.state.run->task = task;
            a.state.run->reader = task;
            registered = true;
        }
    }
    if (registered) a.node->runs.enter(task, self, number);
}

void attempt(nb::handle self) {
    auto& a = get(self);
    life::Effects effects;
    {
        auto lock = a.held();
        // `resume` and `hand` come here rather than to `start`, because whether a run begins is
        // for the life to say.
        effects = a.state.life.attempt();
    }
    carry(self, effects);
}

void ended_by(nb::handle self, const std::optional<Deliver>& message, nb::handle exception) {
    auto& a = get(self);
    if (a.node->observer.wants(Event::ActivationFailed)) {
        try {
            // Raises when the node has no loop, which skips the report; the reply below is still
            // sent.
            a.node->running();
            a.node->observer.observe(Event::ActivationFailed, nb::make_tuple(a.actor, a.key, exception));
        } catch (nb::python_error&) {
            // A node without its loop reports nothing.
        }
    }
    // Reached without a message when the body failed between messages, and without a reply when
    // the message was a plain send.
    if (!message || !message->reply) return;
    std::string name = nb::cast<std::string>(nb::handle(Py_TYPE(exception.ptr())).attr("__name__"));
    std::string text = nb::cast<std::string>(nb::str(exception));
    // Compared by class name. An Unavailable that escapes the body reaches the asker as unreached,
    // while a ValueError("bad") arrives as a failure with the name "ValueError" and the text
    // "bad".
    if (name == "Unavailable") {
        a.node->replies.answer(*message->reply, Outcome::unreached(a.actor, a.key));
    } else {
        a.node->replies.answer(*message->reply, core::outcome::Failed{a.actor, a.key, name, text});
    }
}

void finish(nb::handle self) {
    auto& a = get(self);
    std::vector<nb::object> timers, waiters;
    {
        auto lock = a.held();
        // Endings can get here by more than one path; all but the first return at once, so timers
        // and waiters are dealt with once.
        if (!a.state.life.finish()) return;
        timers = schedules::unarmed(a.state.schedules);
        for (auto& t : native::timers(a.state.steps)) timers.push_back(std::move(t));
        waiters.swap(a.state.waiters);
    }
    for (auto& t : timers) cancel_handle(t);
    bool empty;
    {
        std::lock_guard lock(a.node->intake.activations.mutex);
        // True after the last activation of the node has gone, which is what the future in
        // `drained` waits for.
        empty = a.node->intake.activations.value.empty();
    }
    std::optional<nb::python_error> remembered;
    if (empty) {
        nb::object drained;
        {
            std::lock_guard lock(a.node->drained.mutex);
            drained = std::exchange(a.node->drained.value, nb::object());
        }
        if (drained) {
            try {
                if (!done(drained)) drained.attr("set_result")(nb::none());
            } catch (nb::python_error& e) {
                // Kept until the end, so that an error here does not leave the waiters below
                // hanging.
                remembered.emplace(std::move(e));
            }
        }
    }
    // The futures that `ask_release` collected; a waiter that gave up is already done and is
    // skipped.
    for (auto& w : waiters)
        if (!done(w)) w.attr("set_result")(true);
    if (remembered) throw std::move(*remembered);
}

// ---- Intake, wake-up and idling -------------------------------------------

void wake(nb::handle self) {
    auto& a = get(self);
    if (native_type(a)) {
        native::woken(self);
        return;
    }
    std::uint64_t number;
    bool idles;
    {
        auto lock = a.held();
        // After a confirmed become, messages wait for the type it became.
        if (!a.state.run || !a.state.run->waiting || a.state.life.become()) return;
        // Noted because the lock is let go to read the clock; the number shows afterwards whether
        // this is still the same run.
        number = a.state.life.run()->number;
        idles = a.state.life.idles(number);
    }
    double now = idles ? a.node->now() : 0;
    nb::object waiting;
    bool winding, late;
    {
        auto lock = a.held();
        if (!current(a.state, number)) return;
        // The idle deadline has passed though its timer has not come up. The read then ends and
        // the message stays in the mailbox instead of going to a body on its way out.
        late = idles && a.state.life.late(number, now);
        winding = a.state.life.seen(false).winding;
        waiting = std::exchange(a.state.run->waiting, nb::object());
        if (!waiting) return;
    }
    // The body gave up this read, for example through a timeout. No message has been taken yet, so
    // nothing is lost and the next read finds it.
    if (done(waiting)) {
        auto lock = a.held();
        a.state.life.active(number);
        return;
    }
    std::optional<Deliver> delivery;
    if (!late) {
        try {
            delivery = next(self);
        } catch (...) {
            auto lock = a.held();
            // Put back so that the body's read can still be answered by a later wake.
            if (current(a.state, number)) a.state.run->waiting = waiting;
            throw;
        }
    }
    {
        auto lock = a.held();
        if (!current(a.state, number)) return;
        // Nothing to hand over and no reason to end: the read goes on waiting.
        if (!delivery && !late && !winding) {
            a.state.run->waiting = std::move(waiting);
            return;
        }
        // The idle timer stays armed: when it fires it finds the run active
        // and goes, so that a busy key does not arm a timer per message.
        a.state.life.active(number);
        // Remembered as the message in hand, so that a failure of the body can be answered to its
        // sender.
        if (delivery) a.state.run->message = *delivery;
    }
    if (delivery) {
        nb::object value;
        try {
            value = opened(self, delivery->message);
        } catch (nb::python_error& e) {
            // A message that cannot be decoded raises inside the body, at its read, and not in
            // whoever called `wake`.
            waiting.attr("set_exception")(e.value());
            return;
        }
        waiting.attr("set_result")(value);
    } else {
        waiting.attr("set_exception")(stop_iteration());
    }
}

std::optional<Deliver> next(nb::handle self) {
    auto& a = get(self);
    for (;;) {
        core::mailbox::Taken taken;
        {
            auto lock = a.held();
            taken = a.state.mailbox.take();
        }
        // With nobody to wake the result is final, even if it holds no message. Otherwise the
        // woken targets are answered, and the mailbox is asked again if it gave no message.
        if (taken.wake.empty()) return std::move(taken.delivery);
        call(self, taken.wake);
        if (taken.delivery) return std::move(taken.delivery);
    }
}

nb::object opened(nb::handle self, const core::bytes::Bytes& message) {
    auto& a = get(self);
    actor::Shared def;
    {
        auto lock = a.held();
        def = a.state.definition;
    }
    // Decoded with the type the key has now, which after a become may not be the one it had when
    // the message was queued.
    const auto& schema = schema::get(def->message);
    auto v = schema.read(def->message, schema.tree.message, message, a.node);
    if (!v) raise_failure(std::move(v.error()));
    return std::move(*v);
}

std::optional<std::string> closed(nb::handle self, const core::chain::Chain& chain) {
    if (chain.empty()) return std::nullopt;
    auto& a = get(self);
    auto lock = a.held();
    std::optional<std::uint64_t> hold;
    // Given just while the body is busy: one that waits in a read can take the message, so asking
    // it closes no cycle. Example: `A` asks `B` and `B` asks `A` back while `A` still awaits the
    // first answer.
    if (a.state.run && a.state.run->task && !a.state.run->waiting) hold = a.state.run->hold;
    // A native body waits on the request of its step like a run on its ask.
    if (a.state.steps.asking) hold = a.state.steps.hold;
    return core::chain::Chain::closed(chain, a.actor, a.key, hold);
}

void decide(nb::handle self, core::node::Target reply, core::chain::Chain chain) {
    auto& a = get(self);
    // Worked out on the loop, and the cycle is looked for when the callback runs rather than when
    // it is queued.
    a.node->call_soon(callback::bare([s = nb::borrow(self), reply = std::move(reply), chain = std::move(chain)] {
        auto cycle = closed(s, chain);
        if (!cycle) return;
        auto& a = get(s);
        core::mailbox::Withdrawal w;
        {
            auto lock = a.held();
            w = a.state.mailbox.withdraw(reply);
        }
        // The message has left the mailbox, so it is no longer this function's to answer.
        if (std::holds_alternative<core::mailbox::Absent>(w)) return;
        // Taking a message out may make room, for which parked senders are woken.
        if (auto* withdrawn = std::get_if<core::mailbox::Withdrawn>(&w)) call(s, withdrawn->wake);
        a.node->replies.answer(reply, core::outcome::Cycle{*cycle});
    }));
}

void idle_fired(nb::handle self, std::uint64_t number) {
    auto& a = get(self);
    // A native body has no numbered run; this value marks its timers.
    if (number == native::no_run) {
        native::sleeping(self);
        return;
    }
    double now = a.node->now();
    core::activation::Effects effects;
    {
        auto lock = a.held();
        // The timer is not disarmed when messages arrive, so the life is told whether the run is
        // really waiting in a read now.
        bool waits = current(a.state, number) && a.state.run->waiting;
        effects = a.state.life.idle(number, now, waits, !a.state.schedules.empty());
    }
    carry(self, effects);
}

void idling(nb::handle self, std::uint64_t number) {
    auto& a = get(self);
    double after = seconds(settings(a).idle_after);
    double now = a.node->now();
    core::activation::Effects effects;
    {
        auto lock = a.held();
        effects = a.state.life.idling(number, now, after);
    }
    carry(self, effects);
}

void copy(nb::handle source, nb::handle target) {
    nb::object result;
    try {
        // The source has to be finished. Whatever it raises is passed on, including the
        // StopAsyncIteration of an exhausted source, which ends the reader's loop.
        result = source.attr("result")();
    } catch (nb::python_error& e) {
        target.attr("set_exception")(e.value());
        return;
    }
    target.attr("set_result")(result);
}

nb::object delivered(Node& node, nb::handle task) {
    // The caller awaits what it gets, so a finished result is wrapped in a future that is already
    // settled.
    nb::object future = node.future();
    copy(task, future);
    return future;
}

namespace {

void merged(nb::handle self, std::uint64_t number, nb::handle task) {
    auto& a = get(self);
    nb::object waiting;
    {
        auto lock = a.held();
        if (!current(a.state, number)) return;
        auto& run = *a.state.run;
        // A read is waiting: the item settles it, and clearing `source_task` lets the next read
        // ask the source for another item.
        if (run.waiting) {
            waiting = std::exchange(run.waiting, nb::object());
            run.source_task = nb::object();
        } else if (run.source_task.is(task)) {
            // The body is busy, so the item's place among the messages is noted. If the mailbox
            // would number its next message 7, messages up to 6 go before the item and 7 and later
            // after it.
            run.merged_at = a.state.mailbox.next();
            return;
        } else {
            return;
        }
    }
    if (!done(waiting)) copy(task, waiting);
}

}  // namespace

nb::object merging(nb::handle self, std::uint64_t number, nb::handle source) {
    auto& a = get(self);
    nb::object task;
    {
        auto lock = a.held();
        // A read answered by a message leaves the request to the source open. It is used again
        // here, so the source is not asked for a second item meanwhile.
        if (current(a.state, number)) task = a.state.run->source_task;
    }
    if (task && done(task)) {
        {
            auto lock = a.held();
            if (current(a.state, number)) {
                a.state.run->source_task = nb::object();
                a.state.run->merged_at.reset();
            }
        }
        return delivered(*a.node, task);
    }
    if (!task) {
        nb::object item = source.attr("__anext__")();
        nb::dict kwargs;
        // Names the loop explicitly for an awaitable that is not yet a task.
        kwargs["loop"] = a.node->running();
        task = nb::module_::import_("asyncio").attr("ensure_future")(item, **kwargs);
        then(self, task, [number](nb::handle s, nb::handle t) { merged(s, number, t); });
        auto lock = a.held();
        if (current(a.state, number)) a.state.run->source_task = task;
    }
    nb::object future = a.node->future();
    auto lock = a.held();
    // Either `wake` with a message or `merged` with an item settles this future, whichever takes
    // it out of the run first.
    if (current(a.state, number)) a.state.run->waiting = future;
    return future;
}

nb::object read(nb::handle self, std::uint64_t number, nb::handle source) {
    auto& a = get(self);
    // The task that reads need not be the body's own, as when the read is wrapped in another task.
    nb::object task = a.node->runs.current();
    std::uint64_t hold = a.node->hold();
    nb::object old_reader, body_task;
    bool reader_changed = false;
    core::activation::Effects effects;
    {
        auto lock = a.held();
        // A context kept from an earlier run gets the end of its iteration and no message meant
        // for the newer run.
        if (!current(a.state, number)) {
            lock.unlock();
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw nb::python_error();
        }
        auto& run = *a.state.run;
        run.hold = hold;
        effects = a.state.life.read(number, bool(run.message));
        // Asking for the next message ends the work on the previous one; a failure from here on is
        // no longer answered to its sender.
        run.message.reset();
        body_task = run.task;
        if (task && !task.is(run.reader)) {
            old_reader = std::exchange(run.reader, task);
            reader_changed = true;
        }
    }
    // The node's table follows the reader: the former task leaves before the new one enters under
    // the same run.
    if (reader_changed) {
        if (old_reader) a.node->runs.leave(old_reader);
        a.node->runs.enter(task, self, number);
    }
    if (has<core::activation::effect::Cancel>(effects)) {
        // A become was written: the read never completes, the body is cancelled.
        if (body_task) body_task.attr("cancel")();
        return a.node->future();
    }
    if (has<core::activation::effect::Stop>(effects)) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        throw nb::python_error();
    }
    if (source) {
        // An item of the source that completed while the body was busy comes
        // after the messages queued before it and before those queued later.
        nb::object finished;
        {
            auto lock = a.held();
            auto& mailbox = a.state.mailbox;
            // With a noted place of 7, an oldest message 5 goes first, while an oldest 7 or an
            // empty mailbox lets the item through.
            if (current(a.state, number) && a.state.run->merged_at &&
                (mailbox.empty() || *mailbox.oldest() >= *a.state.run->merged_at)) {
                a.state.run->merged_at.reset();
                finished = std::exchange(a.state.run->source_task, nb::object());
            }
        }
        if (finished) return delivered(*a.node, finished);
    }
    auto delivery = next(self);
    if (delivery) {
        {
            auto lock = a.held();
            if (current(a.state, number)) a.state.run->message = *delivery;
        }
        // The message is there: no future of the loop is needed to hand it over.
        return awaited::ready(opened(self, delivery->message));
    }
    // After the mailbox, so messages already queued do not wait on the source.
    if (source) return merging(self, number, source);
    nb::object future = a.node->future();
    std::size_t schedules = 0;
    {
        auto lock = a.held();
        if (current(a.state, number)) {
            a.state.run->waiting = future;
            a.state.life.active(number);
        }
        schedules = a.state.schedules.size();
    }
    // A key with schedules starts no idle countdown here, and neither does one reading from a
    // source, which returned above.
    if (schedules == 0) idling(self, number);
    return future;
}

// ---- Ending ---------------------------------------------------------------

void ask_release(nb::handle self, nb::handle waiter) {
    auto& a = get(self);
    life::Effects effects;
    {
        auto lock = a.held();
        // Settled by `finish`, so the waiter learns of the end and not just that it was asked for.
        a.state.waiters.push_back(nb::borrow(waiter));
        // The run's idle deadline finds the run over when it comes up.
        effects = a.state.life.ask_release();
    }
    carry(self, effects);
}

void release(nb::handle self) {
    auto& a = get(self);
    nb::object task;
    life::Effects effects;
    {
        auto lock = a.held();
        if (a.state.run) task = a.state.run->task;
        effects = a.state.life.leave(bool(task));
    }
    if (has<life::effect::Cancel>(effects)) {
        // The rest of the ending follows from the task's own end, in `task_done`.
        task.attr("cancel")();
        return;
    }
    if (native_type(a)) {
        native::released(self);
        return;
    }
    // No body task: a key still being taken ends when its record arrives; one
    // backing off ends when its restart timer fires.
}

void abandoned(nb::handle self) {
    auto& a = get(self);
    life::Effects effects;
    {
        auto lock = a.held();
        effects = a.state.life.abandon();
        // The task's end, when it comes, finds the activation finished.
        if (a.state.run) a.state.run->task = nb::object();
    }
    carry(self, effects);
}

namespace {

// The message in hand is refused with the reason the key ends, and the key's timers stop.
void drop(nb::handle self, bool shutdown) {
    auto& a = get(self);
    std::vector<nb::object> handles;
    std::optional<Deliver> message;
    {
        auto lock = a.held();
        if (a.state.run) {
            auto& run = *a.state.run;
            // A message the body has already answered must not get a second reply.
            if (run.message && !(a.state.life.run() && a.state.life.run()->answered)) message = std::move(run.message);
            run.message.reset();
            // The request to the source is cancelled with the timers below, as no read will
            // collect its item.
            if (run.source_task) handles.push_back(std::exchange(run.source_task, nb::object()));
        }
        for (auto& t : schedules::unarmed(a.state.schedules)) handles.push_back(std::move(t));
        for (auto& t : native::timers(a.state.steps)) handles.push_back(std::move(t));
        if (a.state.steps.current) message = std::exchange(a.state.steps.current, std::nullopt);
    }
    for (auto& h : handles) cancel_handle(h);
    if (!message) return;
    if (message->reply) {
        a.node->replies.answer(*message->reply, Outcome::unreached(message->actor, message->key));
    } else {
        a.node->intake.dropped(message->actor, message->key,
                        shutdown ? "the node is shutting down" : "the key moved to another node");
    }
}

// The last state is written; the activation is over once it settles.
void last_write(nb::handle self) {
    auto& a = get(self);
    Pages pages;
    std::uint64_t claim;
    std::shared_ptr<const collections::Native> body;
    {
        auto lock = a.held();
        // The confirmed pages and not `latest`, which may hold a write that failed.
        pages = a.state.pages;
        claim = a.state.claim;
        body = a.state.definition->native;
    }
    // A collection key whose state needs no record leaves none.
    Op last = body && body->disposable(pages) ? Op(op::Delete{claim, false}) : Op(op::Write{claim, std::move(pages), false});
    nb::object future = a.node->persistence.persist(a.actor, a.key, std::move(last));
    // The activation is held by this continuation until the write settles, and `over` runs whether
    // it succeeded or not.
    then(self, future, [](nb::handle s, nb::handle f) {
        try {
            f.attr("result")();
        } catch (nb::python_error&) {
            // The last write's failure does not keep the activation.
        }
        over(s);
    });
}

void forget(nb::handle self) {
    auto& a = get(self);
    std::uint64_t claim;
    {
        auto lock = a.held();
        claim = a.state.claim;
    }
    // No last write: in a cluster the node task forgets this claim of the key.
    a.node->released(a.actor, a.key, claim);
    over(self);
}

void ending_effect(nb::handle self, const life::Effect& effect) {
    auto& a = get(self);
    if (std::holds_alternative<life::effect::Vacate>(effect)) {
        a.node->intake.vacate(self);
    } else if (std::holds_alternative<life::effect::Refuse>(effect)) {
        refuse_waiting(self, &Outcome::unreached, "the body ended without reading it");
    } else if (const auto* d = std::get_if<life::effect::Drop>(&effect)) {
        drop(self, d->shutdown);
    } else if (std::holds_alternative<life::effect::PassOn>(effect)) {
        pass_on(self);
    } else if (std::holds_alternative<life::effect::Write>(effect)) {
        last_write(self);
    } else if (std::holds_alternative<life::effect::Forget>(effect)) {
        forget(self);
    } else {
        // Start, Stop and the like belong to `carry`; meeting one here means the life and this
        // code disagree.
        core::broken::invariant("activation: an ending gave an effect of a run");
    }
}

// Carries out the ending sequence `decide` gets from the life, in order: a
// failure skips what follows it but the finish, and is raised after it.
template <class Decide>
void end(nb::handle self, Decide decide) {
    auto& a = get(self);
    life::Effects effects;
    {
        auto lock = a.held();
        // Decided under the lock in one step, so the whole sequence rests on a single view of the
        // state.
        effects = decide(a.state);
    }
    std::optional<nb::python_error> failure;
    for (const auto& effect : effects) {
        if (std::holds_alternative<life::effect::Finish>(effect)) {
            finish(self);
            continue;
        }
        // After a failure in the sequence Write, Finish, say, the write's error is kept, `finish`
        // still runs and the error is thrown at the end.
        if (failure) continue;
        try {
            ending_effect(self, effect);
        } catch (nb::python_error& e) {
            failure.emplace(std::move(e));
        }
    }
    if (failure) throw std::move(*failure);
}

}  // namespace

void wound_down(nb::handle self) {
    // The life is told whether a body task still exists, which decides how the ending goes on.
    end(self, [](State& s) { return s.life.wound_down(s.run && s.run->task); });
}

void deactivate(nb::handle self) {
    end(self, [](State& s) { return s.life.deactivate(); });
}

// The key's schedules outlive its activation in its pages, and go off again
// once something activates the key.
void over(nb::handle self) {
    end(self, [](State& s) { return s.life.over(); });
}

void pass_on(nb::handle self) {
    auto& a = get(self);
    core::mailbox::Drained drained;
    {
        auto lock = a.held();
        drained = a.state.mailbox.drain();
    }
    for (auto& d : drained.deliveries) {
        std::string actor = d.actor, key = d.key;
        // One delivery that cannot be handed on is reported as dropped, and the others still go.
        try {
            a.node->intake.hand(std::move(d));
        } catch (nb::python_error& e) {
            a.node->intake.dropped(a.actor, a.key, nb::cast<std::string>(nb::str(e.value())));
        }
    }
    call(self, drained.parked);
}

void forsaken(Node& node, Run run) {
    // The reader may be gone already, as `task_done` takes it out when the body ends.
    if (run.reader) node.runs.leave(run.reader);
    cancel_handle(run.source_task);
}

void relay(nb::handle source, nb::handle target) {
    if (done(target)) return;
    // Told apart from a failure, since `copy` would set the CancelledError as an exception instead
    // of cancelling the target.
    if (callback::cancelled(source)) {
        target.attr("cancel")();
        return;
    }
    copy(source, target);
}

// ---- State and writes -----------------------------------------------------

nb::object value(nb::handle self) {
    auto& a = get(self);
    auto lock = a.held();
    if (a.state.value) return a.state.value;
    // An empty value has two causes, a deletion without a default or a read before the body
    // starts, and each gets its own message.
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
    // A key of `A` running `B` stores `B` here. One running `A` stores nothing, and `named` falls
    // back to the actor.
    if (definition.name != a.actor)
        (*pages)["@behavior"] = core::bytes::Bytes(definition.name.begin(), definition.name.end());
    std::optional<core::bytes::Bytes> page;
    {
        auto lock = a.held();
        // Each write carries the schedules as they stand, so a change of state does not drop them
        // from the record.
        page = schedules::page(a.state.schedules);
    }
    if (page) (*pages)["@schedules"] = std::move(*page);
    return std::move(*pages);
}

namespace {

void became_refused(Activation& a) {
    throw nb::builtin_exception(
        nb::exception_type::runtime_error,
        fmt::format("{}/{} became another behavior, which owns the state now", a.actor, a.key).c_str());
}

void written(nb::handle self, nb::handle persisted, nb::handle future, Wrote& wrote) {
    auto& a = get(self);
    std::optional<nb::python_error> failure;
    try {
        persisted.attr("result")();
    } catch (nb::python_error& e) {
        failure.emplace(std::move(e));
    }
    if (!failure) {
        // The awaiting body gets the new state if it asked for it, else None.
        nb::object outcome = wrote.answer && wrote.value ? wrote.value : nb::none();
        core::activation::Effects became;
        {
            auto lock = a.held();
            // A write confirmed after a later one keeps nothing of its own:
            // what the key holds is the later write.
            if (wrote.number > a.state.applied) {
                // Say writes 1 and 2 are in flight and 2 is confirmed first: `applied` becomes 2,
                // and when 1 arrives, 1 > 2 is false and it changes nothing.
                a.state.applied = wrote.number;
                a.state.pages = wrote.pages;
                if (wrote.delete_) {
                    // Assigned even when null: a deleted state without a default must leave no
                    // value behind. An ordinary write without a value keeps the one there is.
                    a.state.value = wrote.value;
                } else if (wrote.value) {
                    a.state.value = wrote.value;
                }
                a.state.life.kept(wrote.delete_);
            }
            if (wrote.become) became = a.state.life.became(a.state.run && a.state.run->waiting);
        }
        carry(self, became);
        if (!done(future)) future.attr("set_result")(outcome);
    } else if (failure->matches(errors::fencing())) {
        // The exception never reaches the body: its task is cancelled, and so
        // is the write it may be awaiting, which would otherwise never settle.
        release(self);
        // Not settled with the failure, so the body sees a cancellation.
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
        // `state.run` is still there at this point: the life may have let go of the run, but the
        // matching effect is carried out below.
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
        // Set on issue, ahead of the confirmation that moves `pages`.
        a.state.latest = wrote.pages;
        // Numbered in the order of issue, which `written` compares with `applied` to ignore a late
        // confirmation.
        wrote.number = ++a.state.issued;
    }
    Op op = wrote.delete_ ? Op(op::Delete{claim, true}) : Op(op::Write{claim, wrote.pages, true});
    nb::object persisted = a.node->persistence.persist(a.actor, a.key, std::move(op));
    // Shared, so that copying the continuation does not copy the pages.
    auto kept = std::make_shared<Wrote>(std::move(wrote));
    then(self, persisted, [future, kept](nb::handle s, nb::handle p) { written(s, p, future, *kept); });
    {
        auto lock = a.held();
        // Paired with `settled` in `written`; while the two are out of balance, the end of a run
        // is held back.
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
            // Unlocked before the throw, as the message is built without needing the state.
            lock.unlock();
            became_refused(a);
        }
        def = a.state.definition;
    }
    // Outside the lock, which `pages_of` takes itself to read the schedules.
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
        timers = schedules::unarmed(a.state.schedules);
        // Cleared before `pages_of` runs below, so that the pages of the default state carry no
        // schedules of the deleted one.
        a.state.schedules.clear();
    }
    for (auto& t : timers) cancel_handle(t);
    {
        auto lock = a.held();
        def = a.state.definition;
    }
    Pages pages;
    nb::object v;
    // A type with a default goes on from it after the deletion. Without one, pages and value stay
    // empty, and once the deletion is confirmed `value` raises.
    if (def->defaulted) {
        pages = pages_of(self, *def, def->initial);
        v = def->initial;
    }
    return write(self, Wrote{std::move(pages), std::move(v), false, false, true});
}

}  // namespace tavox::py::node::activation
