// The actor types a node knows by name, and the names it could not resolve;
// the node's part that learns them and looks names up.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "actor.hpp"
#include "node/locked.hpp"

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::catalog {

namespace nb = nanobind;

class Catalog {
public:
    // The names given up that are remembered: any peer may name a type, so
    // past this many the oldest is forgotten (and tried again if named).
    static constexpr std::size_t given_up_limit = 1024;

    // The first definition of a name stays.
    void learn(nb::handle object, actor::Shared definition);
    // The definition of a name, or null.
    actor::Shared find(const std::string& name) const;
    nb::object object(const std::string& name) const;
    bool given_up(const std::string& name) const { return given_up_.contains(name); }
    void give_up(const std::string& name);
    // The names given up, oldest first.
    const std::list<std::string>& abandoned() const { return abandoned_; }
    // Every definition, in the map's order.
    std::vector<actor::Shared> kinds() const;
    // Whether the node task was last told of `definition` under its name.
    bool told(const actor::Shared& definition) const;
    void tell(const actor::Shared& definition) { told_[definition->name] = definition; }
    // A new node task knows nothing yet.
    void untold() { told_.clear(); }
    // Whether a type name from elsewhere may have its module imported here:
    // the module is already imported, is the package's own collections, or
    // lies inside a package this node took actor types from. Anything else
    // would run code a peer chose.
    bool importable(const std::string& module) const;

private:
    std::unordered_map<std::string, std::pair<nb::object, actor::Shared>> definitions_;
    std::list<std::string> abandoned_;
    std::unordered_map<std::string, std::list<std::string>::iterator> given_up_;
    // The definition the node task was last told of, by name.
    std::unordered_map<std::string, actor::Shared> told_;
};

// The node's actor types: the catalog behind its lock, and the lookups that
// import a type's module when a name from elsewhere needs it.
class Types {
public:
    explicit Types(Node& node) : node_(node) {}
    Types(const Types&) = delete;
    Types& operator=(const Types&) = delete;

    locked::Locked<Catalog> table;

    // Adds a definition, and tells the node task of it.
    void learn(nb::handle object, actor::Shared definition);
    // The type of a name, learned by looking it up in its module when need
    // be. A name may come from a peer: its module is imported only when it
    // is already, or lies inside a package this node took actor types from.
    actor::Shared resolve(const std::string& name);
    bool imported_or_importable(const std::string& module);

private:
    Node& node_;
};

}  // namespace tavox::py::node::catalog
