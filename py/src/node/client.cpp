// Client: a node of a cluster that sends messages to its actors without
// hosting keys or joining the membership. Its configuration is built once,
// from its keywords; each entering starts a node task from a copy of it.
#include "node/client.hpp"

#include <Python.h>

#include <memory>

#include <fmt/format.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "actor.hpp"
#include "awaited.hpp"
#include "generic.hpp"
#include "node/cluster/joined.hpp"
#include "node/cluster/settings.hpp"
#include "node/mod.hpp"
#include "node/queries.hpp"
#include "node/stats.hpp"
#include "node/system.hpp"
#include "runtime.hpp"
#include "signature.hpp"

namespace tavox::py::node::client {

// Checks the keywords of a Python `Client`, keeps what they amount to, and forwards its methods to
// the shared `Node`. `construct` does all the checking and leaves a finished configuration, the
// node and the address map in the object. `enter` then hands these to the cluster code with a
// future to await, and leaving aborts the same node. The remaining methods pass that node, or just
// their arguments, to the query, stats and system helpers. `add` has to run before a client is
// made, because it fills the `client_type` that `construct` checks against.
struct Client {
    cluster::Config config;
    std::shared_ptr<Node> node;
    // Null when the keyword was None; `enter` tests for that and passes a null handle on.
    nb::object address_map;
};

namespace {

nb::object client_type;

// Runs the object's own `__repr__`: if that raises, its error reaches the caller in place of the
// message being built.
std::string repr_of(nb::handle o) { return nb::cast<std::string>(nb::repr(o)); }

// The whole setup happens in `__new__`, so an object is complete before any `__init__` runs.
// Everything that reads or checks an argument comes before the instance is allocated, so a bad
// keyword leaves no half-built client. Extra positional arguments are accepted and dropped.
nb::object construct(nb::handle cls, nb::args, nb::handle seeds, nb::handle name, nb::handle tls,
                     nb::handle compression, nb::handle address_map, nb::handle limits, nb::handle ask_timeout,
                     nb::handle sync_every, nb::handle observer, nb::handle runtime) {
    // A str is itself a sequence, so it is refused first: "ab" would otherwise be taken as the two
    // seeds "a" and "b".
    if (PyUnicode_Check(seeds.ptr()) || !PySequence_Check(seeds.ptr()))
        throw nb::type_error(fmt::format("seeds is {}, which is not a sequence of str", repr_of(seeds)).c_str());
    std::vector<std::string> seed_list;
    for (nb::handle seed : nb::borrow<nb::sequence>(seeds)) {
        if (!PyUnicode_Check(seed.ptr()))
            throw nb::type_error(fmt::format("seeds holds {}, which is not a str", repr_of(seed)).c_str());
        seed_list.push_back(nb::cast<std::string>(seed));
    }
    if (!PyUnicode_Check(name.ptr()))
        throw nb::type_error(fmt::format("name is {}, which is not a str", repr_of(name)).c_str());
    if (!runtime.is_none() && !runtime::is_runtime(runtime))
        throw nb::type_error(fmt::format("runtime is {}, which is not a Runtime", repr_of(runtime)).c_str());
    // Comes after the type checks, so `seeds=[]` together with `name=3` raises the TypeError for
    // the name, not this ValueError.
    if (seed_list.empty()) throw nb::value_error("seeds is empty, and a client reaches a cluster only through a seed");
    nb::module_ tavox = nb::module_::import_("tavox");
    nb::object address = tavox.attr("address");
    // The result is dropped: the call matters only for the error it may raise, and the seed is
    // kept as it was written.
    for (const auto& seed : seed_list) address("seeds", seed);
    // None is replaced by a default object, so the code below can read attributes such as
    // `min_bytes` without a case for None.
    nb::object compressing = compression.is_none() ? tavox.attr("Compression")() : nb::borrow(compression);
    nb::object limiting = limits.is_none() ? tavox.attr("Limits")() : nb::borrow(limits);

    auto config = cluster::Config::at("");
    // A given period must be above zero, which `every` enforces; None means a round every 5
    // seconds.
    if (!sync_every.is_none()) config.anti_entropy = cluster::every("sync_every", sync_every);
    else config.anti_entropy = std::chrono::seconds(5);
    config.tls = cluster::tls(tls);
    config.codecs = cluster::compressed(compressing);
    nb::object min_bytes = compressing.attr("min_bytes");
    // On failure this returns the largest unsigned value, which is also a legal result, so only
    // the error indicator tells them apart. A negative int, for one, sets OverflowError. The check
    // must follow directly, before another Python call runs with an error pending.
    config.min_bytes = PyLong_AsUnsignedLongLong(min_bytes.ptr());
    if (PyErr_Occurred()) throw nb::python_error();
    config.limits = cluster::limits(limiting);
    // Empties `seed_list`, so the checks and the loop that read it have to stay above.
    config.seeds = std::move(seed_list);
    config.name = nb::cast<std::string>(name);

    Settings settings;
    settings.idle_after = {};
    settings.write_timeout = {};
    settings.leave_timeout = {};
    // With None, the default that `Settings` carries stays in force.
    if (!ask_timeout.is_none()) settings.ask_timeout = actor::period("ask_timeout", ask_timeout);
    NodeId id;
    id.incarnation = ids::incarnation();
    nb::object kept_observer = observe::observing(observer);
    // Stays null when no `runtime` is given, and the node is then built with the null pointer.
    std::shared_ptr<runtime::Threads> threads;
    if (!runtime.is_none()) threads = runtime::threads_of(runtime);
    // `PyType_Check` goes first because the casts hold only for type objects. The subtype test
    // protects the allocation below: `Client.__new__(int, seeds=[...])` would otherwise construct
    // a `Client` in an instance of a type without room for one.
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                       reinterpret_cast<PyTypeObject*>(client_type.ptr())))
        throw nb::type_error("Client.__new__(cls): cls is not a subclass of Client");
    auto node = std::make_shared<Node>(settings, std::move(id), std::move(kept_observer), nb::object(),
                                       std::move(threads));
    // The instance comes with raw storage, so the struct is built in place with placement new.
    // Only then is it marked ready, which tells nanobind that the value exists and must be
    // destroyed with the object; marking it earlier would expose unconstructed members.
    nb::object self = nb::inst_alloc(cls);
    new (nb::inst_ptr<Client>(self))
        Client{std::move(config), std::move(node), address_map.is_none() ? nb::object() : nb::borrow(address_map)};
    nb::inst_mark_ready(self);
    return self;
}

// Takes the Python object rather than a `Client&`, because the future settles with that very
// object: `async with Client(...) as c` binds `c` to it, subclass instances included.
nb::object enter(nb::handle self) {
    auto& c = *nb::inst_ptr<Client>(self);
    auto [loop, future] = system::entering(*c.node, self);
    // The configuration is passed by value, so changes made to it during a start do not reach the
    // stored one. The final `false` is `hosting`.
    cluster::enter(c.node, c.config, c.address_map ? nb::handle(c.address_map) : nb::handle(), loop, future, self,
                   false);
    return c.node->entry(future);
}

}  // namespace

void add(nb::module_& m) {
    // The first line of the docstring, up to the `--`, follows CPython's convention for a text
    // signature. It repeats the keywords and defaults of `__new__` below, so the two must change
    // together.
    auto cls = nb::class_<Client>(
        m, "Client",
        "Client(*_extra, seeds, name=\"tavox\", tls=None, compression=None, address_map=None, limits=None, "
        "ask_timeout=None, sync_every=None, observer=None, runtime=None)\n--\n\n"
        "Sends messages to the actors of a cluster, without hosting keys or joining the membership.\n\n"
        "`__aenter__` returns after the first member table is received from a seed.");
    client_type = nb::borrow(cls);
    cls.def_static("__new__", &construct, nb::arg("cls"), nb::arg("_extra"), nb::kw_only(), nb::arg("seeds"),
                   nb::arg("name") = "tavox", nb::arg("tls") = nb::none(), nb::arg("compression") = nb::none(),
                   nb::arg("address_map") = nb::none(), nb::arg("limits") = nb::none(),
                   nb::arg("ask_timeout") = nb::none(), nb::arg("sync_every") = nb::none(),
                   nb::arg("observer") = nb::none(), nb::arg("runtime") = nb::none());
    // Python calls `__init__` with the same arguments after `__new__`, so it has to accept them
    // all and do nothing.
    cls.def("__init__", [](nb::handle, nb::args, nb::kwargs) {});
    cls.def(
        "ref",
        [](Client& c, nb::handle actor, std::string key, nb::handle initial, nb::handle at) {
            return queries::referenced(c.node, actor, key, system::given(initial), system::given(at));
        },
        nb::arg("actor"), nb::arg("key"), nb::kw_only(), nb::arg("initial").none() = nb::none(),
        nb::arg("at").none() = nb::none(),
        "Reference to the entity `(actor, key)`, wherever it is placed, or on the node `at` names for a pinned\ntype. "
        "It creates the key if it has to, and activates it.");
    cls.def(
        "placement",
        [](Client& c, nb::handle actor, std::string key, nb::handle at) {
            return queries::whereabouts(c.node, actor, key, system::given(at));
        },
        nb::arg("actor"), nb::arg("key"), nb::kw_only(), nb::arg("at").none() = nb::none(),
        "Where the key a ref of `actor` goes to is, as this sees it: the owner a message to it is sent to, and\nthe "
        "nodes that keep it.");
    cls.def(
        "stats", [](Client& c) { return stats::snapshot(*c.node); },
        "What this counts now: the activations of a node by type and the writes of its keys, the answers it\nwaits "
        "for, and its connections and what they carried.");
    cls.def(
        "_schema", [](Client&, nb::handle annotation) { return system::compiled(annotation); }, nb::arg("annotation").none(),
        "`annotation` compiled in the canonical order a stored value is compared in.");
    // Like `_schema`, this leaves the client unused and needs no entered node. `.none()` lets None
    // through, since None can be a value to encode.
    cls.def(
        "_encode", [](Client&, nb::handle schema, nb::handle value) { return system::encoded(schema, value); },
        nb::arg("schema").none(), nb::arg("value").none(),
        "`value` as the bytes a collection stores: the value in the canonical order its schema was compiled in.");
    // Unlike encoding, this needs the node, because decoded refs are bound to it.
    cls.def(
        "_decode", [](Client& c, nb::handle schema, nb::handle data) { return system::decoded(c.node, schema, data); },
        nb::arg("schema").none(), nb::arg("data").none(),
        "The value `data` holds, with every ref in it bound to the node of this system or client.");
    cls.def(
        "_resolve", [](Client& c, std::string name) { return system::resolved(*c.node, name); }, nb::arg("name"),
        "The type called `name`, imported from where it lives. Nothing when this process does not have it.\n\nA test "
        "hook, not part of the API: it is how a test sees what a node finds when a name reaches it.");
    // The lambda receives the item alone, not the class that was subscripted, so the alias is
    // built on `client_type`.
    cls.def_static(
        "__class_getitem__", [](nb::handle item) { return generic::aliased(client_type, generic::subscript(item)); },
        nb::arg("item").none());
    cls.def("__aenter__", [](nb::handle self) { return enter(self); });
    cls.def("__aexit__", [](Client& c, nb::args) { return system::aborting(c.node); },
            "Every exit of a client is an abort: nothing is drained.");
    cls.def_prop_ro(
        "members", [](Client& c) { return queries::listed(*c.node); },
        "The members of the cluster as this sees them: a node lists itself among them, and a client the members\nit "
        "last heard of.");
    cls.def_prop_ro("node", [](Client& c) {
        // Runs before the id is read, so an error it raises reaches the caller instead of an id.
        queries::checked(*c.node);
        return ids::python(c.node->id());
    });
    signature::constructor(cls);
    // These names and parameters restate the definitions above by hand: renaming a method or
    // adding a keyword there means changing its entry here too.
    signature::methods(cls, {
                                {"ref", "ref($self, actor, key, /, *, initial=None, at=None)"},
                                {"placement", "placement($self, actor, key, /, *, at=None)"},
                                {"stats", "stats($self)"},
                                {"_schema", "_schema($self, annotation)"},
                                {"_encode", "_encode($self, schema, value)"},
                                {"_decode", "_decode($self, schema, data)"},
                                {"_resolve", "_resolve($self, name)"},
                                {"__aenter__", "__aenter__($self)"},
                                {"__aexit__", "__aexit__($self, *_exc)"},
                            });
    signature::class_method(cls, "__class_getitem__", "__class_getitem__($cls, item)");
}

}  // namespace tavox::py::node::client
