/*
 * Creates the Python objects that hold activations, reaches the C++ side behind them, and rebuilds
 * state values from stored pages. The class and the context factory are kept in two module-wide
 * variables, so add must run before make, and pave before context_of. What depends on the type
 * running the key is taken from the definition under the activation's lock, since that type can
 * change during the activation's life.
 */
#include "node/activation/mod.hpp"

#include <nanobind/stl/string.h>

#include "callback.hpp"
#include "errors.hpp"
#include "node/mod.hpp"
#include "schema/load.hpp"
#include "schema/mod.hpp"

namespace tavox::py::node::activation {

namespace {

nb::object class_object;  // kept: the module does not hold it
// Null until pave sets it, and called without a check.
Contexts contexts = nullptr;

}  // namespace

void pave(Contexts given) { contexts = given; }

// The node is a const member of the activation, so it is read without the lock.
nb::object context_of(nb::handle self, std::uint64_t number) { return contexts(self, get(self).node, number); }

bool current(const State& s, std::uint64_t number) { return s.life.current(number); }

void cancel_handle(nb::handle h) {
    if (h) h.attr("cancel")();
}

nb::object stop_iteration() { return nb::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration)); }

void raise_failure(schema::failure::Failure&& f) { errors::raise(std::move(f)); }

void add(nb::module_& m) {
    auto cls = nb::class_<Activation>(m, "Activation", "The life of one key on the node that owns it.");
    // This reference is taken before the name is deleted from the module, and keeps the class
    // alive for make.
    class_object = nb::borrow(cls);
    nb::delattr(m, "Activation");
}

nb::object make(std::string actor, std::string key, std::shared_ptr<Node> node, const actor::Shared& def) {
    // The allocation is raw storage: the constructor runs in place, and only marking the instance
    // ready makes nanobind run the destructor later. If the constructor throws, no destructor runs
    // on a half-built object.
    nb::object self = nb::inst_alloc(class_object);
    new (nb::inst_ptr<Activation>(self)) Activation(std::move(actor), std::move(key), Node::clock(), std::move(node), def);
    nb::inst_mark_ready(self);
    return self;
}

// inst_ptr does not check the type, so a handle of unknown origin has to pass is_activation first.
Activation& get(nb::handle activation) { return *nb::inst_ptr<Activation>(activation); }
bool is_activation(nb::handle h) { return nb::isinstance<Activation>(h); }

nb::object message_schema(nb::handle self) {
    auto& a = get(self);
    auto lock = a.held();
    return a.state.definition->message;
}

Settings settings(Activation& a) {
    actor::Shared def;
    {
        auto lock = a.held();
        // The settings are worked out from this copy once the lock is released.
        def = a.state.definition;
    }
    return settings(*def, *a.node);
}

Settings settings(const actor::Definition& def, const Node& node) {
    const auto& s = node.settings;
    const auto& o = def.options;
    // An option set on the type wins over the node's: with 60 on the node, a type that sets 5 gets
    // 5 and one that sets nothing gets 60. The leave timeout comes from the node alone.
    return Settings{o.idle_after.value_or(s.idle_after), o.ask_timeout.value_or(s.ask_timeout),
                    o.write_timeout.value_or(s.write_timeout), s.leave_timeout, o.backoff.value_or(s.backoff)};
}

void then(nb::handle activation, nb::handle future, std::function<void(nb::handle, nb::handle)> continuation) {
    callback::when_done(future, [a = nb::borrow(activation), c = std::move(continuation)](nb::handle finished) {
        c(a, finished);
    });
}

std::string named(const Pages& pages, const std::string& fallback) {
    auto it = pages.find("@behavior");
    if (it == pages.end()) return fallback;
    // With "replace", malformed bytes become replacement characters instead of raising an error.
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(it->second.data()),
                                                     Py_ssize_t(it->second.size()), "replace"));
    if (!text) throw nb::python_error();
    return nb::cast<std::string>(text);
}

nb::object state_of(const actor::Definition& definition, const Pages& pages, const std::shared_ptr<Node>& node) {
    const auto& schema = schema::get(definition.state);
    const auto& tree = schema.tree;
    // A dataclass state has one page per field, under the field's name; any other state is a
    // single page named ".".
    if (const auto* d = std::get_if<core::schema::ir::kind::Dataclass>(&tree.nodes[tree.root])) {
        schema::load::Slots slots(d->fields.size());
        for (std::size_t i = 0; i < d->fields.size(); ++i) {
            auto it = pages.find(d->fields[i].name);
            // A field without a page leaves its slot unfilled, and build decides what that means.
            if (it == pages.end()) continue;
            schema::load::Loader loader(schema, definition.state, node, it->second);
            PyObject* v = loader.read(d->fields[i].node);
            // A page must hold exactly one value; bytes left over turn a successful read into a
            // failure.
            if (v && !loader.reader.at_end()) {
                Py_DECREF(v);
                v = nullptr;
                loader.failure = schema::failure::Failure::schema("the payload holds more than one value");
            }
            if (!v) {
                // The slots own the values read so far. When the second of three fields fails, the
                // first is released, the third is never read, and the failure carries the second's
                // name.
                for (auto*& s : slots) Py_CLEAR(s);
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

}  // namespace tavox::py::node::activation
