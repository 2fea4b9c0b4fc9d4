// The actor types a node knows by name, and the names it could not resolve;
// the node's part that learns them and looks names up.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

    // The configured collection types ("counter_5_one") learned for names
    // from elsewhere: a peer may name one of any count and level, and each is
    // kept for good (here; in the node task's counts, rings and handoff; in
    // the types this node tells every member it hosts), so past this many a
    // further one is an unknown type here. Those the process's own code makes
    // always count, and are its own from then on.
    static constexpr std::size_t made_limit = 64;

    // The first definition of a name stays. `made`: a configured collection
    // type learned for a name from elsewhere, refused (false) past `made_limit`.
    bool learn(nb::handle object, actor::Shared definition, bool made = false);
    // Whether a further configured collection type may be made for a name from elsewhere.
    bool may_make() const { return made_.size() < made_limit; }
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

private:
    std::unordered_map<std::string, std::pair<nb::object, actor::Shared>> definitions_;
    // The names of those learned for a name from elsewhere, at most `made_limit`.
    std::unordered_set<std::string> made_;
    std::list<std::string> abandoned_;
    std::unordered_map<std::string, std::list<std::string>::iterator> given_up_;
    // The definition the node task was last told of, by name.
    std::unordered_map<std::string, actor::Shared> told_;
};

// The node's actor types: the catalog behind its lock, and the lookup of a
// name from elsewhere among the modules the process has imported.
class Types {
public:
    explicit Types(Node& node) : node_(node) {}
    Types(const Types&) = delete;
    Types& operator=(const Types&) = delete;

    locked::Locked<Catalog> table;

    // Adds a definition the process's own code uses, and tells the node task of it.
    void learn(nb::handle object, actor::Shared definition) { (void)learn(object, std::move(definition), false); }
    // The type of a name, learned by looking it up in its module when need
    // be. A name may come from a peer: it resolves only in a module the
    // process has imported already, and nothing is imported for it (an
    // import runs the module's code, which a peer must not choose).
    actor::Shared resolve(const std::string& name);

private:
    // False when the catalog refused it (see `Catalog::learn`).
    bool learn(nb::handle object, actor::Shared definition, bool made);

    Node& node_;
};

}  // namespace tavox::py::node::catalog
