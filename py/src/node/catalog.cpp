#include "node/catalog.hpp"

#include "node/cluster.hpp"
#include "node/mod.hpp"

namespace tavox::py::node::catalog {

void Catalog::learn(nb::handle object, actor::Shared definition) {
    if (definitions_.contains(definition->name)) return;
    given_up_.erase(definition->name);
    auto name = definition->name;
    definitions_.emplace(std::move(name), std::pair{nb::borrow(object), std::move(definition)});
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

}  // namespace tavox::py::node::catalog

namespace tavox::py::node {

void Node::learn(nb::handle object, actor::Shared definition) {
    {
        std::lock_guard lock(catalog.mutex);
        catalog.value.learn(object, definition);
        // The node task hears of every definition, the first of its name or
        // not (a later one replaces its settings there); only the very one it
        // was last told of is not told again, for a ref made per message.
        if (catalog.value.told(definition)) return;
    }
    auto entered = cluster();
    if (!entered) return;
    entered->node.ask(tavox::node::node::ask::Learn{cluster::kind(*definition)});
    std::lock_guard lock(catalog.mutex);
    catalog.value.tell(definition);
}

actor::Shared Node::resolve(const std::string& name) {
    {
        std::lock_guard lock(catalog.mutex);
        if (auto d = catalog.value.find(name)) return d;
        if (catalog.value.given_up(name)) return nullptr;
    }
    // The lock is never held while importing: the import runs the module's code.
    actor::Shared found;
    nb::object object;
    auto colon = name.find(':');
    if (colon != std::string::npos) {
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
        std::lock_guard lock(catalog.mutex);
        catalog.value.give_up(name);
    }
    if (auto entered = cluster()) entered->node.ask(tavox::node::node::ask::GiveUp{name});
    return nullptr;
}

}  // namespace tavox::py::node
