// ActorSystem: a node. A thin face over the Python-side node state.
#include "node/system.hpp"

#include <Python.h>

#include <memory>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "actor.hpp"
#include "awaited.hpp"
#include "callback.hpp"
#include "errors.hpp"
#include "generic.hpp"
#include "node/activation/mod.hpp"
#include "node/activation/ending.hpp"
#include "node/cluster/entered.hpp"
#include "node/cluster/joined.hpp"
#include "node/mod.hpp"
#include "node/queries.hpp"
#include "node/sending.hpp"
#include "node/stats.hpp"
#include "node/writes.hpp"
#include "refs.hpp"
#include "runtime.hpp"
#include "schema/mod.hpp"
#include "signature.hpp"

namespace tavox::py::node::system {

// Builds, enters and winds down the node a Python program uses through `async with`, and answers
// questions about it meanwhile. The constructor checks its arguments and puts a node, and perhaps
// a cluster, in this struct; entering records the running loop and joins the cluster if there is
// one; leaving either drains the node in steps or aborts it. Methods that wait make a future with
// `node->future()`, pass it to whatever settles it, and return it wrapped. The node is shared, so
// callbacks that hold it may outlive the Python object. `cluster` is a null object, not None, when
// none was given, and entering tests for that.
struct ActorSystem {
    std::shared_ptr<Node> node;
    nb::object cluster;
};

namespace {

// The Python class itself, set once by `add`. `construct` checks `cls` against it and
// `__class_getitem__` makes its alias from it, so it has to be set before either can run.
nb::object system_type;

std::string repr_of(nb::handle o) { return nb::cast<std::string>(nb::repr(o)); }

// The body of `__new__`. All checks come before the instance is allocated, so a refused argument
// raises without leaving a half-made object behind. Extra positional arguments are accepted and
// ignored here, which lets a subclass have some of its own.
nb::object construct(nb::handle cls, nb::args, nb::handle cluster, nb::handle idle_after, nb::handle backoff,
                     nb::handle ask_timeout, nb::handle write_timeout, nb::handle leave_timeout, nb::handle observer,
                     nb::handle store, nb::handle runtime) {
    if (!runtime.is_none() && !runtime::is_runtime(runtime))
        throw nb::type_error(fmt::format("runtime is {}, which is not a Runtime", repr_of(runtime)).c_str());
    // An option left at None keeps the default that `Settings` gives it, so no default is repeated
    // here.
    Settings settings;
    if (!idle_after.is_none()) settings.idle_after = actor::period("idle_after", idle_after);
    if (!ask_timeout.is_none()) settings.ask_timeout = actor::period("ask_timeout", ask_timeout);
    if (!write_timeout.is_none()) settings.write_timeout = actor::period("write_timeout", write_timeout);
    if (!leave_timeout.is_none()) settings.leave_timeout = actor::period("leave_timeout", leave_timeout);
    if (!backoff.is_none()) settings.backoff = actor::backed_off(backoff);
    NodeId id;
    id.incarnation = ids::incarnation();
    nb::object kept_observer = observe::observing(observer);
    // The store is judged by its methods, not by its class: any object with callable `load`,
    // `save` and `drop` will do. One with `load` and `save` only passes two rounds and is refused
    // in the third, with `drop` named in the text.
    if (!store.is_none()) {
        for (const char* method : {"load", "save", "drop"}) {
            // Gives a new reference, or null with a Python error set. The reference is given back
            // as soon as the callable test is done; after that `attr` is only compared with null,
            // never followed.
            PyObject* attr = PyObject_GetAttrString(store.ptr(), method);
            bool callable = attr && PyCallable_Check(attr);
            Py_XDECREF(attr);
            // A failed lookup leaves its error pending. It has to be cleared before `repr_of` runs
            // more Python code and before the type error, which names the missing method, takes
            // its place.
            if (!attr) PyErr_Clear();
            if (!callable)
                throw nb::type_error(
                    fmt::format("store is {}, which has no {} method to call", repr_of(store), method).c_str());
        }
    }
    std::shared_ptr<runtime::Threads> threads;
    if (!runtime.is_none()) threads = runtime::threads_of(runtime);
    // `__new__` is a static method, so a caller can pass it anything, as in
    // `ActorSystem.__new__(int)`. The type check has to come first, since the cast to
    // `PyTypeObject*` is valid only for a type. The subtype check ensures that the instance has
    // room for the struct that is constructed in it below.
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                       reinterpret_cast<PyTypeObject*>(system_type.ptr())))
        throw nb::type_error("ActorSystem.__new__(cls): cls is not a subclass of ActorSystem");
    // A store of None becomes a null object, so the node sees absence as null rather than as a
    // Python None.
    auto node = std::make_shared<Node>(settings, std::move(id), std::move(kept_observer),
                                       store.is_none() ? nb::object() : nb::borrow(store), std::move(threads));
    // `inst_alloc` gives raw storage, which the placement new on the next line turns into an
    // `ActorSystem`. The instance is marked ready only after that, because the mark tells nanobind
    // that the object is constructed and that its destructor is to be run when the instance dies.
    nb::object self = nb::inst_alloc(cls);
    new (nb::inst_ptr<ActorSystem>(self)) ActorSystem{std::move(node), cluster.is_none() ? nb::object() : nb::borrow(cluster)};
    nb::inst_mark_ready(self);
    return self;
}

// Has to run before `schema::get`, which is reached only for an object that passed the test.
// `encoded` and `decoded` both take their schema through here, so a wrong one gets the same text
// from either.
schema::Schema& schema_argument(nb::handle schema) {
    if (!schema::is_schema(schema))
        throw nb::type_error(fmt::format("schema is {}, which is not a Schema", repr_of(schema)).c_str());
    return schema::get(schema);
}

// Lets `release` take its key as a plain handle and still refuse a wrong one with a text that
// shows the value. Subclasses of `str` pass.
void key_argument(nb::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        throw nb::type_error(fmt::format("key is {}, which is not a str", repr_of(key)).c_str());
}

// The future's result is the system itself, which is what `async with ... as system` binds.
nb::object enter(nb::handle self) {
    auto& s = *nb::inst_ptr<ActorSystem>(self);
    auto [loop, future] = entering(*s.node, self);
    if (s.cluster) {
        // In a cluster the future goes to `join` unsettled, so entering lasts until the join
        // settles it. Without a cluster it is settled below at once, and there is nothing to wait
        // for.
        s.node->join(s.cluster, loop, future, self);
    } else {
        future.attr("set_result")(self);
    }
    return s.node->entry(future);
}

// Python passes the exception's type, value and traceback, or three times None when the block
// ended normally. One value that is not None is enough to choose the abort. The orderly way is a
// chain of callbacks: this function returns at once, and the caller waits on `exit_future`.
nb::object exit(nb::handle self, nb::args exc) {
    auto& s = *nb::inst_ptr<ActorSystem>(self);
    // A copy of the shared pointer, not a reference: the callbacks below capture it, and it keeps
    // the node alive until the last of them has run, even if the Python object is gone by then.
    auto node = s.node;
    bool abortive = false;
    for (nb::handle e : exc)
        if (!e.is_none()) abortive = true;
    if (abortive) return aborting(node);
    nb::object exit_future = node->future();
    {
        // Only a node in a cluster has a node task to tell. It is asked to leave before this side
        // is marked as stopping and starts to wind down.
        if (auto entered = node->cluster()) entered->node.ask(tavox::node::node::ask::Leave{});
        node->stopping.store(true);
        // A second future, for the first stage only. When `wind_down` is done the store is waited
        // for, and only then does `departed` get `exit_future`. Passing `exit_future` to `leave`
        // instead would let the caller go on before the saves had ended.
        nb::object wind_down = node->future();
        node->leave(wind_down);
        // What the store has not kept yet is saved before the node is gone.
        callback::when_done(wind_down, [node, exit_future](nb::handle) {
            node->persistence.saved([node, exit_future] { node->departed(false, exit_future); });
        });
    }
    return awaited::wrap(exit_future);
}

// Answers through a future in both cases, so the caller can await the result whether or not there
// was anything to release. The argument and node checks raise directly, before a future is made.
nb::object release(ActorSystem& s, nb::handle actor, nb::handle key) {
    key_argument(key);
    auto& node = *s.node;
    queries::checked(node);
    auto def = actor::of(actor);
    nb::object future = node.future();
    nb::object act = node.intake.activation(def->name, nb::cast<std::string>(key));
    // No activation under this type and key: the answer is False at once. Otherwise `ask_release`
    // gets the future, and this function does not settle it.
    if (!act) {
        future.attr("set_result")(false);
        return awaited::wrap(future);
    }
    activation::ask_release(act, future);
    return awaited::wrap(future);
}

// The keys the node keeps (the test hook `_stored`): the node task's in a
// cluster, else the local store's.
nb::object stored(ActorSystem& s) {
    nb::object future = s.node->future();
    // In a cluster the future is handed on, to be settled with the node task's answer. The local
    // branch below builds its list on the spot and returns a future that is already settled.
    if (auto entered = s.node->cluster()) {
        cluster::stored(*entered, future);
        return awaited::wrap(future);
    }
    nb::list out;
    {
        // The lock covers only the walk over the kept keys. It is released before `set_result`,
        // which calls into Python.
        std::lock_guard lock(s.node->persistence.local_store.mutex);
        for (const auto& k : s.node->persistence.local_store.value.kept())
            out.append(nb::make_tuple(k.actor, k.key, k.deleted));
    }
    future.attr("set_result")(out);
    return awaited::wrap(future);
}

// None and 0 mean different things: None says the key has no activation here, 0 that it has one
// with nothing waiting.
nb::object queued(ActorSystem& s, nb::handle actor, const std::string& key) {
    auto def = actor::of(actor);
    nb::object act = s.node->intake.activation(def->name, key);
    if (!act) return nb::none();
    return nb::int_(activation::backlog(act));
}

// How many entries the node's tables hold (the test hook `_held`).
nb::dict held(ActorSystem& s) {
    auto& n = *s.node;
    nb::dict out;
    // Locks one table, reads its size and unlocks it again. The tables are counted one after the
    // other, so the numbers are not a single snapshot: an entry that moves between two tables
    // meanwhile may be counted twice or not at all.
    auto size = [](auto& locked) {
        std::lock_guard lock(locked.mutex);
        return locked.value.size();
    };
    out["replies"] = n.replies.pending();
    out["cancels"] = size(n.replies.cancels);
    out["activations"] = size(n.intake.activations);
    out["runs"] = n.runs.size();
    out["tasks"] = size(n.tasks);
    out["deadlines"] = n.replies.deadlines.size();
    out["idles"] = n.intake.idles.size();
    out["storing"] = size(n.persistence.storing);
    {
        // What the node task handed the loop and the loop has not yet run, in bytes, and the most
        // it has been: a node in a cluster only.
        std::lock_guard lock(n.slot.mutex);
        // The two inbox entries are left out, not set to 0, when the slot is empty, and
        // `in_flight` below is left out likewise without a cluster. A reader of the dict has to
        // expect these keys to be missing.
        if (n.slot.value) {
            out["inbox"] = n.slot.value->bell->weight();
            out["inbox_most"] = n.slot.value->bell->most();
        }
    }
    if (auto entered = n.cluster()) out["in_flight"] = entered->node.reach()->pending.load();
    return out;
}

// Each call installs a new hook in the node's one place for it, so a second call displaces the
// hook that the first one returned.
nb::object watch_writes(ActorSystem& s) {
    nb::object hook = writes::make();
    // Declared outside the locked block so that the old hook is let go after the mutex is
    // released. Dropping the last reference to a Python object can run arbitrary code, which must
    // not happen while `writes.mutex` is held.
    nb::object replaced;
    {
        std::lock_guard lock(s.node->writes.mutex);
        replaced = std::exchange(s.node->writes.value, hook);
    }
    return hook;
}

nb::list chain(ActorSystem& s) {
    nb::list out;
    auto chain = sending::chain(*s.node);
    for (const auto& link : chain.links()) out.append(nb::str(fmt::format("{}/{}", link.actor, link.key).c_str()));
    return out;
}

// Goes straight to the node's replies with the type name, the key and the ref's target, without
// looking for an activation first.
void cancel(ActorSystem& s, nb::handle actor, const std::string& key, nb::handle reply_to) {
    auto def = actor::of(actor);
    if (!refs::is_ref(reply_to.ptr()))
        throw nb::type_error(fmt::format("reply_to is {}, which is not a Ref", repr_of(reply_to)).c_str());
    const auto& ref = refs::get(reply_to.ptr());
    // The target is optional and is dereferenced on the next line. A ref without one names no
    // request, so the call does nothing and raises nothing.
    if (!ref.target) return;
    s.node->replies.cancelled(def->name, key, *ref.target);
}

}  // namespace

// Turns None into a null handle, so for the methods that use it, passing `initial=None` or
// `at=None` is the same as leaving the argument out. No reference is taken: the result is valid
// only as long as the caller's object.
nb::handle given(nb::handle o) { return o.is_none() ? nb::handle() : o; }

// `get_running_loop` raises RuntimeError when no loop is running. It comes first, so such a call
// fails before the node is changed. The future is made last, once the node has its loop.
std::pair<nb::object, nb::object> entering(Node& node, nb::handle owner) {
    nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
    node.observer.subscribe();
    node.set_loop(loop);
    {
        std::lock_guard lock(node.system.mutex);
        // The node now holds a reference to its owner. An `ActorSystem` holds its node in turn, so
        // the two keep each other alive until this place is emptied.
        node.system.value = nb::borrow(owner);
    }
    return {loop, node.future()};
}

// Unlike the orderly exit, this sends no `Leave`, winds nothing down and does not wait for the
// store's saves. Both flags are set before the activations are abandoned, so whatever that sets
// off already finds the node stopped. The `true` given to `departed` marks the abort; the orderly
// exit passes `false`.
nb::object aborting(const std::shared_ptr<Node>& node) {
    nb::object exit_future = node->future();
    node->stopping.store(true);
    node->stopped.store(true);
    node->abandon();
    node->departed(true, exit_future);
    return awaited::wrap(exit_future);
}

nb::object compiled(nb::handle annotation) {
    auto schema = schema::Schema::of(annotation, true);
    // `errors::raise` has to throw. The next line dereferences the result, which holds no value on
    // failure; `encoded` and `decoded` rely on the same rule.
    if (!schema) errors::raise(std::move(schema.error()));
    return *schema;
}

nb::object resolved(Node& node, const std::string& name) {
    // Resolving may import a module and so run its code, which is why it comes before the table's
    // lock is taken. None is the answer both when the name cannot be resolved and when the table
    // has no object for it.
    if (!node.catalog.resolve(name)) return nb::none();
    std::lock_guard lock(node.catalog.table.mutex);
    nb::object o = node.catalog.table.value.object(name);
    return o ? o : nb::none();
}

// Writes from the root of the schema's tree. The Python bytes object gets its own copy, so the
// buffer may go when this returns.
nb::bytes encoded(nb::handle schema, nb::handle value) {
    auto& s = schema_argument(schema);
    auto bytes = s.write(s.tree.message, value.ptr());
    if (!bytes) errors::raise(std::move(bytes.error()));
    return nb::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

nb::object decoded(const std::shared_ptr<Node>& node, nb::handle schema, nb::handle data) {
    auto& s = schema_argument(schema);
    // Only `bytes` and its subclasses pass; a `bytearray` or `memoryview` is refused. The check
    // has to precede the two macros below, which read the object's memory without checking its
    // type.
    if (!PyBytes_Check(data.ptr()))
        throw nb::type_error(fmt::format("data is {}, which is not bytes", repr_of(data)).c_str());
    // A view, not a copy: it points into `data`, which the caller keeps alive for the length of
    // the call.
    core::bytes::ByteView view(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                        std::size_t(PyBytes_GET_SIZE(data.ptr())));
    auto value = s.read(schema, s.tree.message, view, node);
    if (!value) errors::raise(std::move(value.error()));
    return *value;
}

namespace {

// What a user calls: entering and leaving, refs, placements, members, statistics, activations and release.
void add_api(nb::class_<ActorSystem>& cls) {
    // The keyword names listed here are the complete set: an unknown keyword is refused before
    // `construct` runs. Options can be given by name only, because every positional argument after
    // `cls` lands in `_extra`.
    cls.def_static("__new__", &construct, nb::arg("cls"), nb::arg("_extra"), nb::kw_only(),
                   nb::arg("cluster") = nb::none(), nb::arg("idle_after") = nb::none(),
                   nb::arg("backoff") = nb::none(), nb::arg("ask_timeout") = nb::none(),
                   nb::arg("write_timeout") = nb::none(), nb::arg("leave_timeout") = nb::none(),
                   nb::arg("observer") = nb::none(), nb::arg("store") = nb::none(), nb::arg("runtime") = nb::none());
    // A subclass may take arguments of its own: the constructor has checked ours.
    cls.def("__init__", [](nb::handle, nb::args, nb::kwargs) {});
    cls.def_prop_ro(
        "members", [](ActorSystem& s) { return queries::listed(*s.node); },
        "The members of the cluster as this sees them: a node lists itself among them, and a client the members\nit "
        "last heard of.");
    cls.def(
        "stats", [](ActorSystem& s) { return stats::snapshot(*s.node); },
        "What this counts now: the activations of a node by type and the writes of its keys, the answers it\nwaits "
        "for, and its connections and what they carried.");
    cls.def(
        "placement",
        [](ActorSystem& s, nb::handle actor, std::string key, nb::handle at) {
            return queries::whereabouts(s.node, actor, key, given(at));
        },
        nb::arg("actor"), nb::arg("key"), nb::kw_only(), nb::arg("at").none() = nb::none(),
        "Where the key a ref of `actor` goes to is, as this sees it: the owner a message to it is sent to, and\nthe "
        "nodes that keep it.");
    cls.def(
        "ref",
        [](ActorSystem& s, nb::handle actor, std::string key, nb::handle initial, nb::handle at) {
            return queries::referenced(s.node, actor, key, given(initial), given(at));
        },
        nb::arg("actor"), nb::arg("key"), nb::kw_only(), nb::arg("initial").none() = nb::none(),
        nb::arg("at").none() = nb::none(),
        "Reference to the entity `(actor, key)`, wherever it is placed, or on the node `at` names for a pinned\ntype. "
        "It creates the key if it has to, and activates it.");
    cls.def_prop_ro("node", [](ActorSystem& s) {
        queries::checked(*s.node);
        return ids::python(s.node->id());
    });
    // The function gets the item but not the class it was asked on, so the alias is made of
    // `system_type` even when a subclass is subscripted.
    cls.def_static("__class_getitem__",
                   [](nb::handle item) { return generic::aliased(system_type, generic::subscript(item)); }, nb::arg("item").none());
    // Takes `self` as a handle, not as an `ActorSystem&`, because entering needs the Python
    // object: it becomes the node's owner and the result of the `async with`.
    cls.def("__aenter__", [](nb::handle self) { return enter(self); });
    cls.def("__aexit__", [](nb::handle self, nb::args exc) { return exit(self, exc); },
            "Leaving by an exception is the process going away: nothing is drained and the transport aborts.");
    cls.def(
        "activations", [](ActorSystem& s) { return stats::listing(*s.node); },
        "The keys active on this node now, each with its type, when it became active and what waits in its mailbox.");
    // The key is taken as a handle so that a wrong type reaches `key_argument` and gets its text,
    // instead of nanobind's general complaint about incompatible arguments.
    cls.def(
        "release", [](ActorSystem& s, nb::handle actor, nb::handle key) { return release(s, actor, key); },
        nb::arg("actor"), nb::arg("key"),
        "Let the key go on purpose, as if its activation here idled out now, answering whether there was one once "
        "it\nis over.");
}

// The test hooks: not part of the API, each named with a leading underscore.
void add_hooks(nb::class_<ActorSystem>& cls) {
    // `.none()` lets None through, which nanobind would otherwise refuse for a named argument.
    // None is a valid annotation, so it has to reach the schema compiler.
    cls.def(
        "_schema", [](ActorSystem&, nb::handle annotation) { return compiled(annotation); },
        nb::arg("annotation").none(), "`annotation` compiled in the canonical order a stored value is compared in.");
    cls.def(
        "_resolve",
        [](ActorSystem& s, std::string name) { return resolved(*s.node, name); },
        nb::arg("name"),
        "The type called `name`, imported from where it lives. Nothing when this process does not have it.\n\nA test "
        "hook, not part of the API: it is how a test sees what a node finds when a name reaches it.");
    // None is allowed for both arguments for different reasons: as a value it may be what the
    // schema describes, and as a schema it gets as far as `schema_argument`, which tests it like
    // any other object.
    cls.def(
        "_encode",
        [](ActorSystem&, nb::handle schema, nb::handle value) { return encoded(schema, value); },
        nb::arg("schema").none(), nb::arg("value").none(),
        "`value` as the bytes a collection stores: the value in the canonical order its schema was compiled in.");
    cls.def(
        "_decode",
        [](ActorSystem& self, nb::handle schema, nb::handle data) { return decoded(self.node, schema, data); },
        nb::arg("schema").none(), nb::arg("data").none(),
        "The value `data` holds, with every ref in it bound to the node of this system or client.");
    cls.def(
        "_learn", [](ActorSystem& s, nb::handle actor) { s.node->catalog.learn(actor, actor::of(actor)); },
        nb::arg("actor"),
        "Meet `actor` before the cluster names it, so this node runs it and not what the import would bring.\n\nA test "
        "hook, not part of the API: it is how a node of another deploy is built inside one process.");
    cls.def(
        "_stored", &stored,
        "Every key whose state this node keeps, as `(actor, key, deleted)`: `deleted` says what it keeps is the\n"
        "tombstone of a deletion, which a replica holds until every other replica of the key has answered for it.\n\nA "
        "test hook, not part of the API.");
    cls.def(
        "_queued", &queued,
        nb::arg("actor"), nb::arg("key"),
        "How many messages wait in the mailbox of `(actor, key)` on this node. Nothing when it has no activation "
        "here.\n\nA test hook, not part of the API: it is how a test sees that a mailbox holds no more than its bound.");
    cls.def(
        "_held", &held,
        "How many entries the node's tables hold: pending replies, early cancellations, activations, registered\n"
        "runs, piped tasks, the deadlines of asks and of idle runs, and store calls in flight; in a cluster also\n"
        "the asks its node task has in flight to other nodes, the bytes the transport handed the loop and the\n"
        "loop has not yet run, and the most they have been.\n\nA test hook, not part of the API: it is how a test\n"
        "sees that nothing is left behind.");
    cls.def(
        "_writes", &watch_writes,
        "Watch the pages this node writes from here on.\n\nA test hook, not part of the API.");
    cls.def(
        "_chain", &chain,
        "The bodies an `ask` made now would name as waiting for its answer, `actor/key` each, the one asking last.\n\nA "
        "test hook, not part of the API: it is how a test sees what the chain of an `ask` carries.");
    cls.def(
        "_cancel", &cancel,
        nb::arg("actor"), nb::arg("key"), nb::arg("reply_to").none(),
        "Cancel the request answered at `reply_to`, as if the cancellation of its caller reached `(actor, key)` "
        "now.\n\nA test hook, not part of the API: it is how a test makes a cancellation arrive after the body "
        "answered, which on\none node the answer always overtakes.");
}

}  // namespace

// The order matters: the class is made first, `system_type` is set before an instance can be
// constructed, and the signatures come last, since they refer by name to methods that must be
// defined by then.
void add(nb::module_& m) {
    auto cls = nb::class_<ActorSystem>(
        m, "ActorSystem",
        "ActorSystem(*_extra, cluster=None, idle_after=None, backoff=None, ask_timeout=None, write_timeout=None, "
        "leave_timeout=None, observer=None, store=None, runtime=None)\n--\n\n"
        "A node. It hosts every actor type it meets: the ones this process uses, and the ones the cluster tells it "
        "of.");
    system_type = nb::borrow(cls);
    add_api(cls);
    add_hooks(cls);
    signature::constructor(cls);
    // Each method defined above has its line here, except `__new__`, `__init__` and
    // `__class_getitem__`; the properties `members` and `node` have none. A method that is added,
    // renamed or given other arguments needs its line changed too, as nothing derives these texts
    // from the definitions.
    signature::methods(cls, {
             {"stats", "stats($self)"},
             {"placement", "placement($self, actor, key, /, *, at=None)"},
             {"ref", "ref($self, actor, key, /, *, initial=None, at=None)"},
             {"_schema", "_schema($self, annotation)"},
             {"_resolve", "_resolve($self, name)"},
             {"_encode", "_encode($self, schema, value)"},
             {"_decode", "_decode($self, schema, data)"},
             {"__aenter__", "__aenter__($self)"},
             {"__aexit__", "__aexit__($self, *exc)"},
             {"activations", "activations($self)"},
             {"release", "release($self, actor, key, /)"},
             {"_learn", "_learn($self, actor)"},
             {"_stored", "_stored($self)"},
             {"_queued", "_queued($self, actor, key)"},
             {"_held", "_held($self)"},
             {"_writes", "_writes($self)"},
             {"_chain", "_chain($self)"},
             {"_cancel", "_cancel($self, actor, key, reply_to)"},
         });
    signature::class_method(cls, "__class_getitem__", "__class_getitem__($cls, item)");
}

}  // namespace tavox::py::node::system
