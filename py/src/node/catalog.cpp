#include "node/catalog.hpp"

#include "node/cluster/entered.hpp"
#include "node/cluster/joined.hpp"
#include "node/mod.hpp"

namespace tavox::py::node::catalog {

namespace {

// The package's own module whose `__getattr__` makes the configured
// collection types ("counter_5_one") on first use, importing nothing.
constexpr std::string_view collections_module = "tavox.collections";

bool collection(std::string_view name) {
    return name.size() > collections_module.size() && name.starts_with(collections_module) &&
           name[collections_module.size()] == ':';
}

// One name in a namespace (a module's or a class's own dictionary), read
// without running an attribute hook; null when it is not there.
nb::object entry(PyObject* dict, std::string_view piece) {
    nb::str key(piece.data(), piece.size());
    PyObject* found = PyDict_GetItemWithError(dict, key.ptr());
    if (!found && PyErr_Occurred()) PyErr_Clear();
    return found ? nb::borrow(found) : nb::object();
}

// What a type name reaches among the modules the process has imported:
// its module taken from sys.modules, never imported, then each piece of the
// qualified name from the namespace before it. Only namespaces are read: a
// module's `__getattr__` (a package that imports its submodules lazily) or
// a class's attribute hooks never run for a name a peer chose; the
// collections' makes a type only while `may_make`.
nb::object reached(std::string_view name, bool may_make) try {
    auto colon = name.find(':');
    if (colon == std::string_view::npos) return {};
    auto module_name = name.substr(0, colon);
    nb::str text(module_name.data(), module_name.size());
    PyObject* imported = PyImport_GetModule(text.ptr());
    if (!imported) {
        if (PyErr_Occurred()) PyErr_Clear();
        return {};
    }
    nb::object current = nb::steal(imported);
    auto rest = name.substr(colon + 1);
    for (bool first = true;; first = false) {
        auto dot = rest.find('.');
        auto piece = rest.substr(0, dot);
        nb::object next;
        if (PyModule_Check(current.ptr())) {
            next = entry(PyModule_GetDict(current.ptr()), piece);
            if (!next && may_make && first && dot == std::string_view::npos && module_name == collections_module) {
                PyObject* made = PyObject_GetAttr(current.ptr(), nb::str(piece.data(), piece.size()).ptr());
                if (!made) PyErr_Clear();
                else next = nb::steal(made);
            }
        } else if (PyType_Check(current.ptr())) {
            nb::object dict = nb::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(current.ptr())));
            if (dict) next = entry(dict.ptr(), piece);
        }
        if (!next) return {};
        current = std::move(next);
        if (dot == std::string_view::npos) return current;
        rest.remove_prefix(dot + 1);
    }
} catch (nb::python_error&) {
    return {};  // a name that is no text of Python's: nothing
}

}  // namespace

bool Catalog::learn(nb::handle object, actor::Shared definition, bool made) {
    if (definitions_.contains(definition->name)) {
        if (!made) made_.erase(definition->name);
        return true;
    }
    if (made) {
        if (!may_make()) return false;
        made_.insert(definition->name);
    }
    if (auto it = given_up_.find(definition->name); it != given_up_.end()) {
        abandoned_.erase(it->second);
        given_up_.erase(it);
    }
    auto name = definition->name;
    definitions_.emplace(std::move(name), std::pair{nb::borrow(object), std::move(definition)});
    return true;
}

void Catalog::give_up(const std::string& name) {
    if (given_up_.contains(name)) return;
    given_up_.emplace(name, abandoned_.insert(abandoned_.end(), name));
    if (given_up_.size() > given_up_limit) {
        given_up_.erase(abandoned_.front());
        abandoned_.pop_front();
    }
}

actor::Shared Catalog::find(const std::string& name) const {
    auto it = definitions_.find(name);
    return it == definitions_.end() ? nullptr : it->second.second;
}

nb::object Catalog::object(const std::string& name) const {
    auto it = definitions_.find(name);
    return it == definitions_.end() ? nb::object() : it->second.first;
}

bool Catalog::told(const actor::Shared& definition) const {
    auto it = told_.find(definition->name);
    return it != told_.end() && it->second == definition;
}

std::vector<actor::Shared> Catalog::kinds() const {
    std::vector<actor::Shared> out;
    out.reserve(definitions_.size());
    for (const auto& [_, entry] : definitions_) out.push_back(entry.second);
    return out;
}

bool Types::learn(nb::handle object, actor::Shared definition, bool made) {
    {
        std::lock_guard lock(table.mutex);
        if (!table.value.learn(object, definition, made)) return false;
        // The node task hears of every definition, the first of its name or
        // not (a later one replaces its settings there); only the very one it
        // was last told of is not told again, for a ref made per message.
        if (table.value.told(definition)) return true;
    }
    auto entered = node_.cluster();
    if (!entered) return true;
    entered->node.ask(tavox::node::node::ask::Learn{cluster::kind(*definition)});
    std::lock_guard lock(table.mutex);
    table.value.tell(definition);
    return true;
}

actor::Shared Types::resolve(const std::string& name) {
    bool may_make;
    {
        std::lock_guard lock(table.mutex);
        if (auto d = table.value.find(name)) return d;
        if (table.value.given_up(name)) return nullptr;
        may_make = table.value.may_make();
    }
    // The lock is never held while a name is looked up: the collections'
    // `__getattr__` runs Python code.
    actor::Shared found;
    nb::object object = reached(name, may_make);
    if (object) {
        if (auto* d = actor::find(object); d && (*d)->name == name) found = *d;
    }
    // A configured collection type counts whether it was made now or for an
    // earlier name (the module keeps what it made).
    if (found && learn(object, found, found->configured && collection(name))) return found;
    {
        std::lock_guard lock(table.mutex);
        table.value.give_up(name);
    }
    if (auto entered = node_.cluster()) entered->node.ask(tavox::node::node::ask::GiveUp{name});
    return nullptr;
}

}  // namespace tavox::py::node::catalog
