// The store requests of the replication service, numbered as they are made.
#include "tavox/node/replication/service/storing.hpp"

namespace tavox::node::replication::service {

std::uint64_t Requests::ask(const Entity& key, core::store::Storage storage, Duration limit, Awaited awaited) {
    const std::uint64_t id = ++last_;
    awaited_.emplace(id, std::move(awaited));
    made_.push_back(Storing{std::move(storage), key.actor, key.key, limit, id});
    return id;
}

std::optional<Awaited> Requests::answered(std::uint64_t id) {
    auto it = awaited_.find(id);
    if (it == awaited_.end()) return std::nullopt;
    Awaited waiter = std::move(it->second);
    awaited_.erase(it);
    return waiter;
}

}  // namespace tavox::node::replication::service
