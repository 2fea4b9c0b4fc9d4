/*
 * Gives the event enums their text labels and folds a flat list of owed entities into one event
 * per actor type.
 */
#include "tavox/node/events.hpp"

#include <map>

namespace tavox::node::events {

std::string_view name(Operation operation) { return operation == Operation::write ? "write" : "activate"; }

std::string_view name(Direction direction) { return direction == Direction::in ? "in" : "out"; }

std::vector<Event> abandoned(const std::vector<Entity>& owed) {
    std::map<std::string, std::vector<std::string>> by_type;
    // Keys keep their order and duplicates stay: a/1, b/2, a/3 become a with 1, 3, then b with 2.
    for (const auto& [actor, key] : owed) by_type[actor].push_back(key);
    std::vector<Event> out;
    out.reserve(by_type.size());
    for (auto& [actor, keys] : by_type) out.push_back(Abandoned{actor, std::move(keys)});
    return out;
}

}  // namespace tavox::node::events
