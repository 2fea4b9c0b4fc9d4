// The actor types a node knows by name, and the names it could not resolve.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "actor.hpp"

namespace tavox::py::node::catalog {

namespace nb = nanobind;

class Catalog {
public:
    // The first definition of a name stays.
    void learn(nb::handle object, actor::Shared definition);
    // The definition of a name, or null.
    actor::Shared find(const std::string& name) const;
    nb::object object(const std::string& name) const;
    bool given_up(const std::string& name) const { return given_up_.contains(name); }
    void give_up(const std::string& name) { given_up_.insert(name); }
    const std::unordered_set<std::string>& abandoned() const { return given_up_; }
    // Every definition, in the map's order.
    std::vector<actor::Shared> kinds() const;
    // Whether the node task was last told of `definition` under its name.
    bool told(const actor::Shared& definition) const;
    void tell(const actor::Shared& definition) { told_[definition->name] = definition; }
    // A new node task knows nothing yet.
    void untold() { told_.clear(); }

private:
    std::unordered_map<std::string, std::pair<nb::object, actor::Shared>> definitions_;
    std::unordered_set<std::string> given_up_;
    // The definition the node task was last told of, by name.
    std::unordered_map<std::string, actor::Shared> told_;
};

}  // namespace tavox::py::node::catalog
