/*
 * Gives Python the objects a body works with and turns what the body does with them into calls on
 * its activation. make builds a Context for one run; the Context, its Inbox and its State hold
 * little more than a reference to the same activation, so what they read and write is shared
 * through it. Work handed to to_self or ask runs as an asyncio future beside the body, and its
 * outcome comes back as an ordinary message told to the entity. State writes return awaitables.
 * add has to run before an instance can be made, because it fills in the class objects they are
 * allocated from.
 */
#include "node/context.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "actor.hpp"
#include "awaited.hpp"
#include "callback.hpp"
#include "generic.hpp"
#include "node/activation/mod.hpp"
#include "node/activation/reading.hpp"
#include "node/activation/writing.hpp"
#include "node/mod.hpp"
#include "node/schedules.hpp"
#include "refs.hpp"
#include "schema/mod.hpp"
#include "signature.hpp"

namespace tavox::py::node::context {

namespace {

// Null until add_context, add_inbox and add_state set them; the functions that allocate instances
// read them at call time.
nb::object context_object, inbox_object, state_object;  // kept for their users

// inst_alloc gives raw storage, so the struct is built in place and then marked ready; without
// that mark nanobind would neither accept the instance as an argument nor destroy its fields.
nb::object make_inbox(nb::handle activation, std::uint64_t number, nb::object source) {
    nb::object self = nb::inst_alloc(inbox_object);
    new (nb::inst_ptr<Inbox>(self)) Inbox{nb::borrow(activation), number, std::move(source)};
    nb::inst_mark_ready(self);
    return self;
}

// Starts with a space because it is appended to a description of the work: "the work handed to
// to_self" becomes "the work handed to to_self raised ValueError: bad". An error with no text
// leaves out the colon, as in " raised KeyError".
std::string error_text(nb::handle error) {
    std::string name = nb::cast<std::string>(nb::handle(Py_TYPE(error.ptr())).attr("__name__"));
    std::string text = nb::cast<std::string>(nb::str(error));
    return text.empty() ? fmt::format(" raised {}", name) : fmt::format(" raised {}: {}", name, text);
}

// Awaits `work` beside the body and tells the entity what it gives.
void handed(Context& ctx, nb::handle work, std::string what, nb::object mapper, nb::object failed) {
    auto& a = activation::get(ctx.activation);
    // The hold is renewed only when the run executing now is this context's own; a context used
    // from another activation, or kept from an earlier run, does not match and changes nothing.
    if (auto running = ctx.node->runs.running(); running && running->first.is(ctx.activation) &&
                                                  running->second == ctx.number) {
        activation::renew_hold(ctx.activation, ctx.number, ctx.node->hold());
    }
    // The callback keeps a ref to the entity and copies of its names, not the activation, so a
    // late result is told by key even if this activation has ended by then.
    nb::object self_ref = itself(ctx.activation);
    auto node = ctx.node;
    nb::dict kwargs;
    kwargs["loop"] = node->running();
    nb::object future = nb::module_::import_("asyncio").attr("ensure_future")(work, **kwargs);
    // asyncio keeps only weak references to its tasks, so the node's map holds the future until it
    // is done. That reference also keeps the address, used as the map's key, from being reused.
    // ensure_future returns a future it is given unchanged, so handing over the same one twice
    // makes a single entry, and the second callback simply finds none.
    auto id = std::uintptr_t(future.ptr());
    {
        std::lock_guard lock(node->tasks.mutex);
        node->tasks.value.insert_or_assign(id, future);
    }
    callback::when_done(future, [node, id, actor = a.actor, key = a.key, what = std::move(what),
                                 self_ref = std::move(self_ref), mapper = std::move(mapper),
                                 failed = std::move(failed)](nb::handle f) {
        // Declared outside the locked block so that the reference is dropped after the mutex is
        // released; dropping it may run Python code.
        nb::object kept;
        {
            std::lock_guard lock(node->tasks.mutex);
            auto it = node->tasks.value.find(id);
            if (it != node->tasks.value.end()) {
                kept = std::move(it->second);
                node->tasks.value.erase(it);
            }
        }
        // Checked before asking for the exception, since exception() raises on a cancelled future.
        // Cancelled work is neither told nor reported.
        if (callback::cancelled(f)) return;
        nb::object error = f.attr("exception")();
        try {
            nb::object value;
            if (!error.is_none()) {
                // With no `failed`, the error becomes a dropped-message report; with one, its
                // return value is told to the entity without passing through `mapper`.
                if (!failed) {
                    node->intake.dropped(actor, key, what + error_text(error));
                    return;
                }
                value = failed(error);
            } else {
                value = f.attr("result")();
                if (mapper) value = mapper(value);
            }
            // Inside the try, so that an error from `mapper`, `failed` or the tell itself is
            // reported as a dropped message too; no caller is left to receive it.
            self_ref.attr("tell")(value);
        } catch (nb::python_error& e) {
            node->intake.dropped(actor, key, nb::cast<std::string>(nb::str(e.value())));
        }
    });
}

// Turns None into a null object, so that a plain truth test tells whether a callable was given.
nb::object absent(nb::handle o) { return o.is_none() ? nb::object() : nb::borrow(o); }

// Hands the key to another type: its state, written with a page that names the
// type, is that type's to run from the body's next read of its inbox.
nb::object become(const Context& c, nb::handle behavior, nb::handle state) {
    auto def = actor::of(behavior);
    // The type enters the node's catalog before the write, because Intake::attach looks types up
    // there by name when a key needs an activation.
    c.node->catalog.learn(behavior, def);
    core::store::Pages pages = state.is_none() ? activation::handed_over(c.activation, *def)
                                               : activation::pages_of(c.activation, *def, state);
    return awaited::wrap(activation::write(c.activation, activation::Wrote{std::move(pages), nb::object(), true, false, false}));
}

}  // namespace


nb::object make(nb::handle activation, std::shared_ptr<Node> node, std::uint64_t number) {
    nb::object self = nb::inst_alloc(context_object);
    new (nb::inst_ptr<Context>(self)) Context{nb::borrow(activation), std::move(node), number};
    nb::inst_mark_ready(self);
    return self;
}

// The ref is built from the activation's actor and key. The message tree is read from the schema
// before the schema is moved into the ref; the other order would read a null object.
nb::object itself(nb::handle activation) {
    auto& a = activation::get(activation);
    nb::object schema = activation::message_schema(activation);
    refs::Ref ref;
    ref.target = core::node::Entity{a.actor, a.key};
    ref.messages = schema::get(schema).tree.message;
    ref.schema = std::move(schema);
    ref.node = a.node;
    return nb::steal(refs::make(std::move(ref)));
}

namespace {

// Context: what a body is handed for one run.
void add_context(nb::module_& m) {
    auto ctx = nb::class_<Context>(m, "Context",
                                   "The context of one run of the body of an activation: its key, its state, and "
                                   "the messages that reach it.");
    ctx.def_prop_ro("key", [](const Context& c) { return activation::get(c.activation).key; });
    ctx.def_prop_ro(
        "state",
        [](const Context& c) {
            // Each access makes a new State, but they all point at the same activation, so a value
            // saved through one is seen through another.
            nb::object self = nb::inst_alloc(state_object);
            new (nb::inst_ptr<State>(self)) State{c.activation};
            nb::inst_mark_ready(self);
            return self;
        },
        "The state of the key: what was saved last, and the way to save another.");
    ctx.def_prop_ro(
        "inbox", [](const Context& c) { return make_inbox(c.activation, c.number, nb::object()); },
        "Messages in arrival order. Ends after `idle_after` without messages: the type's, or the system's.");
    ctx.def_prop_ro(
        "self", [](const Context& c) { return itself(c.activation); }, "Reference to this entity, to hand to other actors.");
    ctx.def_prop_ro(
        "system", [](const Context& c) { return c.node->system_object(); },
        "The system of the node where this activation runs.");
    ctx.def(
        "to_self",
        [](Context& c, nb::handle work, nb::handle mapper, nb::handle failed) {
            handed(c, work, "the work handed to to_self", absent(mapper), absent(failed));
        },
        nb::arg("work"), nb::arg("mapper").none() = nb::none(), nb::kw_only(), nb::arg("failed").none() = nb::none(),
        "Await `work` beside the body, and tell this entity what it gives, through `mapper` when there is one, or "
        "what\n`failed` makes of what it raised.");
    ctx.def(
        "ask",
        [](Context& c, nb::handle target, nb::handle msg, nb::handle mapper, nb::handle failed) {
            // Called right here, so what the target's ask raises at once reaches the body
            // directly; `failed` only sees what the awaitable raises later.
            nb::object awaitable = target.attr("ask")(msg);
            std::string what = "the ask to " + nb::cast<std::string>(nb::repr(target));
            handed(c, awaitable, std::move(what), nb::borrow(mapper), absent(failed));
        },
        nb::arg("target"), nb::arg("msg"), nb::arg("mapper").none(), nb::kw_only(),
        nb::arg("failed").none() = nb::none(),
        "Send `msg`, an `Askable`, to `target`, and tell this entity what `mapper` makes of the answer, or what\n"
        "`failed` makes of what the `ask` raised.");
    ctx.def(
        "merge",
        [](const Context& c, nb::handle source) {
            nb::object it;
            try {
                // An async iterable gives its iterator here; a source whose `__aiter__` is absent
                // or raises is passed on as it stands.
                it = source.attr("__aiter__")();
            } catch (nb::python_error&) {
                it = nb::borrow(source);
            }
            return make_inbox(c.activation, c.number, std::move(it));
        },
        nb::arg("source"), "Messages and items of `source` in arrival order, until `source` ends.");
    ctx.def_prop_ro(
        "schedules", [](const Context& c) { return schedules::listed(c.activation); },
        "The schedules of the key that are not over, by name, in the order they were made.");
    ctx.def(
        "schedule",
        [](const Context& c, nb::handle name, nb::handle delay, nb::handle interval, nb::handle message) {
            return schedules::schedule(c.activation, name, delay, interval, message);
        },
        nb::arg("name").none(), nb::arg("delay").none(), nb::arg("interval").none(), nb::arg("message").none(),
        "Tell this entity `message` `delay` from now, and then every `interval`, while the key is active; once, "
        "without\n`interval`. It takes the place of the schedule named `name`, and resolves to it once the replicas "
        "have it.");
    ctx.def(
        "become", [](const Context& c, nb::handle behavior, nb::handle state) { return become(c, behavior, state); },
        nb::arg("behavior").none(), nb::arg("state").none() = nb::none(),
        "Hand the key to another actor type, which runs it from the next read of `inbox` or `merge` on.");
    ctx.def_static(
        "__class_getitem__",
        [](nb::handle item) {
            auto args = generic::subscript(item);
            // One argument is padded to two: `Context[int]` gives the arguments int and Never,
            // while `Context[int, str]` is left alone.
            if (args.size() == 1) args.push_back(nb::module_::import_("typing").attr("Never"));
            return generic::aliased(context_object, args);
        },
        nb::arg("item").none(), "`Context[S]` is `Context[S, Never]`: a body that takes no message at all.");
    context_object = nb::borrow(ctx);
    actor::annotated_with(ctx);
    signature::methods(ctx, {
                                {"to_self", "to_self($self, work, mapper=None, /, *, failed=None)"},
                                {"ask", "ask($self, target, msg, /, mapper, *, failed=None)"},
                                {"merge", "merge($self, source)"},
                                {"schedule", "schedule($self, name, delay, interval, message, /)"},
                                {"become", "become($self, behavior, state=None, /)"},
                            });
    signature::class_method(ctx, "__class_getitem__", "__class_getitem__($cls, item)");
}

// Inbox: the messages of one run, read by `async for`.
void add_inbox(nb::module_& m) {
    auto inbox = nb::class_<Inbox>(m, "Inbox", "The messages that reach one run of a body, in arrival order.");
    // The inbox is its own iterator, so a second `async for` over the same object goes on with the
    // same run and source.
    inbox.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
    inbox.def("__anext__", [](const Inbox& i) { return activation::read(i.activation, i.number, i.source); });
    inbox_object = nb::borrow(inbox);
    // Takes the class out of the module's names; inbox_object still holds it for make_inbox.
    nb::delattr(m, "Inbox");
}

// State: the key's state as the body reads and writes it.
void add_state(nb::module_& m) {
    auto state = nb::class_<State>(m, "State", "The state of one activation, as the body reads and writes it.");
    state.def_prop_ro(
        "value", [](const State& s) { return activation::value(s.activation); }, "The last saved state.");
    state.def(
        "set", [](const State& s, nb::handle value) { return awaited::wrap(activation::stored(s.activation, value, false)); },
        nb::arg("state").none(),
        "Store `state` on the replicas and return once the type's write level confirms it.");
    state.def(
        "update",
        [](const State& s, nb::handle change) -> nb::object {
            // `change` is called at once with the current value. For a value of 3, a plain
            // function returning 4 has 4 stored before update returns its awaitable; an async one
            // becomes a task, and 4 is stored only when that task ends.
            nb::object current = activation::value(s.activation);
            nb::object result = change(current);
            // PyObject_IsTrue gives -1 with a Python error set, which must be raised before the
            // result is read as a yes or no.
            int awaitable = PyObject_IsTrue(nb::module_::import_("inspect").attr("isawaitable")(result).ptr());
            if (awaitable < 0) throw nb::python_error();
            if (!awaitable)
                return awaited::wrap(activation::stored(s.activation, result, true));
            auto& a = activation::get(s.activation);
            nb::object task = nb::module_::import_("asyncio").attr("ensure_future")(result);
            // What the caller awaits. It stands for both stages, the task and then the write, and
            // is settled by whichever ends the update.
            nb::object answer = a.node->future();
            activation::then(s.activation, task, [answer](nb::handle act, nb::handle t) {
                // Comes first because exception() and result() raise on a cancelled task.
                if (callback::cancelled(t)) {
                    activation::relay(t, answer);
                    return;
                }
                // The caller has already given up, so nothing is stored. The exception is fetched
                // only to mark it retrieved; otherwise asyncio would log it as never retrieved.
                if (callback::done(answer)) {
                    t.attr("exception")();
                    return;
                }
                // A `change` that raised stores nothing; its error goes to the caller.
                if (!t.attr("exception")().is_none()) {
                    activation::copy(t, answer);
                    return;
                }
                nb::object value = t.attr("result")();
                nb::object written;
                try {
                    written = activation::stored(act, value, true);
                } catch (nb::python_error& e) {
                    // A write that fails before it gives a future has to settle the answer here,
                    // or the caller would wait forever. The answer is tested again because
                    // set_exception raises on a future that is already done.
                    if (!callback::done(answer)) answer.attr("set_exception")(e.value());
                    return;
                }
                // The answer follows the write and not the task, so the caller resumes only when
                // the write has ended.
                callback::when_done(written, [answer](nb::handle w) { activation::relay(w, answer); });
            });
            // Cancelling the awaited answer cancels a `change` still under way. Once the task has
            // finished the cancel does nothing, so a write already begun is not stopped from here.
            callback::when_done(answer, [task](nb::handle f) {
                if (callback::cancelled(f)) task.attr("cancel")();
            });
            return awaited::wrap(answer);
        },
        nb::arg("change"), "Store what `change` makes of the last saved state, and answer it once it is confirmed.");
    state.def(
        "delete", [](const State& s) { return awaited::wrap(activation::remove(s.activation)); },
        "Delete the state from the replicas and return once the type's write level confirms it.");
    state.def_static("__class_getitem__",
                     [](nb::handle item) { return generic::aliased(state_object, generic::subscript(item)); }, nb::arg("item").none());
    state_object = nb::borrow(state);
    signature::methods(state, {
                                  {"set", "set($self, state)"},
                                  {"update", "update($self, change)"},
                                  {"delete", "delete($self)"},
                              });
    signature::class_method(state, "__class_getitem__", "__class_getitem__($cls, item)");
}

}  // namespace

void add(nb::module_& m) {
    // Hands make to the activation code, which creates contexts through this pointer. make
    // allocates from context_object, so add_context must have run before the first call.
    activation::pave(&make);
    add_context(m);
    add_inbox(m);
    add_state(m);
}

}  // namespace tavox::py::node::context
