// What a system or client asks about keys and members: refs, placements, the
// member list, and the replicas of a key on given nodes.
#include <algorithm>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <tavox/core/placement.hpp>
#include <tavox/core/quote.hpp>

#include "actor.hpp"
#include "awaited.hpp"
#include "errors.hpp"
#include "node/cluster/entered.hpp"
#include "node/mod.hpp"
#include "node/queries.hpp"
#include "refs.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::queries {

namespace {

std::string text(nb::handle o) { return nb::cast<std::string>(nb::str(o)); }

// Turns the `at=` argument into an address. A Member is read through its NodeId, and a plain
// string is returned unchecked: whether it has the shape of an address is found out later by
// placed(), once it is part of a key.
std::string advertised(nb::handle at) {
    nb::module_ tavox = nb::module_::import_("tavox");
    nb::object address;
    if (nb::isinstance(at, tavox.attr("Member"))) {
        address = at.attr("node").attr("address");
    } else if (nb::isinstance(at, tavox.attr("NodeId"))) {
        address = at.attr("address");
    } else if (PyUnicode_Check(at.ptr())) {
        return nb::cast<std::string>(at);
    } else {
        throw nb::type_error(fmt::format("at is {}, which is not a Member, a NodeId or a host:port", text(at)).c_str());
    }
    if (address.is_none())
        throw nb::value_error(
            fmt::format("at is {}, which has no address: only a node of a cluster runs keys", text(at)).c_str());
    return nb::cast<std::string>(address);
}

// Gives the key under which a ref, a Start or a placement query goes on. A ring-placed type keeps
// its key as it is; a pinned type gets the node's address written into it, so key a at host:7000
// becomes @host:7000/a.
std::string placed(const actor::Definition& def, const std::string& key, nb::handle at) {
    if (!def.options.pinned) {
        // This tests whether the argument was passed at all, not whether it is None: an explicit
        // `at=None` counts as given and is refused here for a ring-placed type, and in
        // advertised() for a pinned one.
        if (at)
            throw nb::type_error(
                fmt::format("{} is placed by the ring, and only a type declared with pinned=True takes at=", def.name)
                    .c_str());
        // pinned() looks at the key alone and knows nothing of the type, so a ring-placed key in
        // this form could not be told from a pinned one.
        if (core::placement::pinned(key))
            throw nb::value_error(fmt::format("{}: the key {} has the form @host:port/name, which only the keys of a "
                                              "pinned type have",
                                              def.name, core::quote::quote(key))
                                      .c_str());
        return key;
    }
    if (!at)
        throw nb::type_error(fmt::format("{} is pinned, so its ref names the node it runs on: pass at=", def.name).c_str());
    std::string address = advertised(at);
    std::string pinned = core::placement::pin(address, key);
    // The address is proved by a round trip: it is read back out of the key just built and must
    // come out unchanged. A string that yields no address, or that splits at another place, is
    // refused before a key with it gets any further.
    auto back = core::placement::pinned(pinned);
    if (!back || *back != address)
        throw nb::value_error(
            fmt::format("at is {}, which is not the host:port a node advertises", core::quote::quote(address)).c_str());
    return pinned;
}

}  // namespace

// The stopped flag is looked at first, so a system that has ended says so whatever running() would
// raise.
void checked(Node& node) {
    if (node.stopped.load()) throw nb::builtin_exception(nb::exception_type::runtime_error, "the system has stopped");
    node.running();
}

// Makes a ref and, on the way, hands the intake a Start for its key without waiting for the
// outcome. Everything that can be wrong with the arguments or the initial state raises before the
// Start is handed over.
nb::object referenced(const std::shared_ptr<Node>& node, nb::handle actor, const std::string& key, nb::handle initial,
                      nb::handle at) {
    checked(*node);
    auto def = actor::of(actor);
    std::string target = placed(*def, key, at);
    // The Start and the ref carry only the type's name, so the catalog has to know the type before
    // either is used.
    node->catalog.learn(actor, def);
    const auto& state = schema::get(def->state);
    std::optional<core::bytes::Bytes> bytes;
    // Three cases: a given initial state is encoded, and an explicit None counts as given; a type
    // without a default is tried with None; a type with a default leaves `bytes` empty, so the
    // Start carries no state.
    if (initial) {
        auto written = state.write(state.tree.message, initial.ptr());
        if (!written) errors::raise(std::move(written.error()));
        bytes = std::move(*written);
    } else if (!def->defaulted) {
        // A state type that accepts None may start from it. When it does not, the encoder's error
        // is replaced by one that tells the caller which argument to pass.
        auto written = state.write(state.tree.message, Py_None);
        if (!written)
            throw nb::type_error(fmt::format("{} has no default initial state, and its state cannot be None: pass "
                                             "initial=",
                                             def->name)
                                     .c_str());
        bytes = std::move(*written);
    }
    node->intake.hand(core::mailbox::Start{def->name, target, std::move(bytes)});
    refs::Ref ref;
    ref.target = core::node::Entity{def->name, target};
    ref.schema = def->message;
    ref.messages = schema::get(def->message).tree.message;
    ref.node = node;
    return nb::steal(refs::make(std::move(ref)));
}

// Builds the target just as referenced() does, so both speak of the same key. In a cluster the
// future is passed on to be settled there; otherwise this node is the answer and the future is
// done before it is returned.
nb::object whereabouts(const std::shared_ptr<Node>& node, nb::handle actor, const std::string& key, nb::handle at) {
    checked(*node);
    auto def = actor::of(actor);
    std::string target = placed(*def, key, at);
    node->catalog.learn(actor, def);
    nb::object future = node->future();
    if (auto entered = node->cluster()) {
        cluster::placed(*entered, future, def->name, target);
        return awaited::wrap(future);
    }
    NodeId self = node->id();
    future.attr("set_result")(cluster::located(self, {self}));
    return awaited::wrap(future);
}

nb::object listed(Node& node) {
    checked(node);
    nb::module_ tavox = nb::module_::import_("tavox");
    std::vector<tavox::node::membership::service::Member> members;
    {
        // The members are copied so that the mutex is free again while the Python objects are
        // built.
        std::lock_guard lock(node.members.mutex);
        members = node.members.value;
    }
    // An empty list is returned as such by a node that has joined. Only a node with no members
    // that has not joined goes on to describe itself.
    if (!members.empty() || node.joined()) {
        nb::object member = tavox.attr("Member");
        nb::object frozenset = nb::module_::import_("builtins").attr("frozenset");
        nb::list out;
        for (const auto& m : members) {
            nb::list types;
            for (const auto& t : m.types) types.append(nb::str(t.c_str(), t.size()));
            auto status = core::membership::table::name(m.status);
            out.append(member(ids::python(m.node), nb::str(status.data(), status.size()), frozenset(types)));
        }
        return nb::tuple(out);
    }
    // Outside a cluster the one member is this node, listed as alive with the types its catalog
    // has learned so far.
    nb::list names;
    {
        std::lock_guard lock(node.catalog.table.mutex);
        for (const auto& d : node.catalog.table.value.kinds()) names.append(nb::str(d->name.c_str()));
    }
    nb::object member =
        tavox.attr("Member")(ids::python(node.id()), "alive", nb::module_::import_("builtins").attr("frozenset")(names));
    return nb::make_tuple(member);
}

// Computed from the arguments alone: no node is asked, and the system need not be running.
nb::list replicas(const std::string& actor, const std::string& key, nb::iterable nodes, nb::handle count_of) {
    std::uint64_t count = actor::count("count", count_of);
    std::vector<NodeId> ids;
    for (nb::handle item : nodes) {
        nb::object bytes = item.attr("incarnation").attr("bytes");
        nb::object address = item.attr("address");
        std::vector<std::uint8_t> raw;
        for (nb::handle b : bytes) raw.push_back(nb::cast<std::uint8_t>(b));
        // The length must be settled before the copy below, which writes as many bytes as `raw`
        // holds into the id's own array.
        if (raw.size() != 16) throw nb::value_error("an incarnation is sixteen bytes");
        NodeId id;
        std::copy(raw.begin(), raw.end(), id.incarnation.begin());
        if (!address.is_none()) id.address = nb::cast<std::string>(address);
        ids.push_back(std::move(id));
    }
    // std::unique drops only neighbours that are equal, hence the sort. The ring is thus built
    // from the same list whatever order or repetition the caller used: b, a, b becomes a, b.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto ring = core::placement::Ring::build(ids);
    nb::list out;
    for (const auto& id : ring.replicas(core::placement::token(actor, key), count)) out.append(ids::python(id));
    return out;
}

}  // namespace tavox::py::node::queries
