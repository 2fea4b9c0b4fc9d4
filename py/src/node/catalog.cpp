#include "node/catalog.hpp"

#include "node/cluster/entered.hpp"
#include "node/cluster/joined.hpp"
#include "node/mod.hpp"

namespace tavox::py::node::catalog {

namespace {

// The module part of a type name, and the package that module lies in.
std::string_view module_of(std::string_view name) { return name.substr(0, name.find(':')); }
std::string_view package_of(std::string_view module) {
    auto dot = module.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : module.substr(0, dot);
}

// A module only a program's start runs: never imported for a peer.
bool runs_a_program(std::string_view module) {
    for (;;) {
        auto dot = module.find('.');
        if (module.substr(0, dot) == "__main__") return true;
        if (dot == std::string_view::npos) return false;
        module.remove_prefix(dot + 1);
    }
}

}  // namespace

void Catalog::learn(nb::handle object, actor::Shared definition) {
    if (definitions_.contains(definition->name)) return;
    if (auto it = given_up_.find(definition->name); it != given_up_.end()) {
        abandoned_.erase(it->second);
        given_up_.erase(it);
    }
    auto name = definition->name;
    definitions_.emplace(std::move(name), std::pair{nb::borrow(object), std::move(definition)});
}

void Catalog::give_up(const std::string& name) {
    if (given_up_.contains(name)) return;
    given_up_.emplace(name, abandoned_.insert(abandoned_.end(), name));
    if (given_up_.size() > given_up_limit) {
        given_up_.erase(abandoned_.front());
        abandoned_.pop_front();
    }
}

bool Catalog::importable(const std::string& module) const {
    if (module.empty() || runs_a_program(module)) return false;
    if (module == "tavox.collections") return true;
    for (const auto& [name, _] : definitions_) {
        auto package = package_of(module_of(name));
        if (!package.empty() && module.size() > package.size() && module.starts_with(package) &&
            module[package.size()] == '.')
            return true;
    }
    return false;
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

void Types::learn(nb::handle object, actor::Shared definition) {
    {
        std::lock_guard lock(table.mutex);
        table.value.learn(object, definition);
        // The node task hears of every definition, the first of its name or
        // not (a later one replaces its settings there); only the very one it
        // was last told of is not told again, for a ref made per message.
        if (table.value.told(definition)) return;
    }
    auto entered = node_.cluster();
    if (!entered) return;
    entered->node.ask(tavox::node::node::ask::Learn{cluster::kind(*definition)});
    std::lock_guard lock(table.mutex);
    table.value.tell(definition);
}

bool Types::imported_or_importable(const std::string& module) {
    // A module already imported runs nothing more when it is looked up.
    nb::str text(module.data(), module.size());
    PyObject* found = PyImport_GetModule(text.ptr());
    if (found) {
        Py_DECREF(found);
        return true;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    std::lock_guard lock(table.mutex);
    return table.value.importable(module);
}

actor::Shared Types::resolve(const std::string& name) {
    {
        std::lock_guard lock(table.mutex);
        if (auto d = table.value.find(name)) return d;
        if (table.value.given_up(name)) return nullptr;
    }
    // The lock is never held while importing: the import runs the module's code.
    actor::Shared found;
    nb::object object;
    auto colon = name.find(':');
    if (colon != std::string::npos && imported_or_importable(name.substr(0, colon))) {
        try {
            nb::object current = nb::module_::import_(name.substr(0, colon).c_str());
            std::string_view rest(name);
            rest.remove_prefix(colon + 1);
            for (;;) {
                auto dot = rest.find('.');
                auto piece = rest.substr(0, dot);
                current = nb::getattr(current, nb::str(piece.data(), piece.size()));
                if (dot == std::string_view::npos) break;
                rest.remove_prefix(dot + 1);
            }
            if (auto* d = actor::find(current); d && (*d)->name == name) {
                found = *d;
                object = current;
            }
        } catch (nb::python_error&) {
            // Not found, whatever the import or a lookup raised.
        }
    }
    if (found) {
        learn(object, found);
        return found;
    }
    {
        std::lock_guard lock(table.mutex);
        table.value.give_up(name);
    }
    if (auto entered = node_.cluster()) entered->node.ask(tavox::node::node::ask::GiveUp{name});
    return nullptr;
}

}  // namespace tavox::py::node::catalog
