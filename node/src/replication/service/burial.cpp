// The burial of tombstones: a replica forgets a deletion only once every
// other replica of the key has answered for it, and, for a durable type,
// once the store has forgotten the record too.
#include <algorithm>

#include <fmt/format.h>

#include "tavox/node/replication/service/replication.hpp"

namespace tavox::node::replication::service {

using instant::later;
using Kind = Failure::Kind;

const Burial* Replication::burial(const Entity& key) const {
    auto it = burials_.find(key);
    return it == burials_.end() ? nullptr : &it->second;
}

void Replication::lay(Instant now) {
    for (auto& t : replica_.tombstones()) {
        Entity key{std::move(t.actor), std::move(t.key)};
        auto it = burials_.find(key);
        if (it != burials_.end() && it->second.stamp == t.stamp) continue;
        burial_queue_.push_back(Due{later(now, burial_delay_), key, t.stamp});
        burials_.insert_or_assign(std::move(key), Burial{t.stamp, {}, std::nullopt, 0});
    }
}

std::vector<Entity> Replication::burying(Instant now) {
    std::vector<Entity> out;
    std::vector<Due> again;
    while (!burial_queue_.empty() && burial_queue_.front().at <= now) {
        Due d = std::move(burial_queue_.front());
        burial_queue_.pop_front();
        auto it = burials_.find(d.key);
        if (it == burials_.end() || !(it->second.stamp == d.stamp)) continue;
        if (replica_.deleted(d.key.actor, d.key.key) == d.stamp) {
            out.push_back(d.key);
            again.push_back(Due{later(now, burial_delay_), std::move(d.key), d.stamp});
        } else {
            // Written again, handed away or purged: nothing left to bury.
            burials_.erase(it);
        }
    }
    for (auto& d : again) burial_queue_.push_back(std::move(d));
    return out;
}

void Replication::bury(const Entity& key, const std::vector<NodeId>& replicas, bool durable) {
    if (std::find(replicas.begin(), replicas.end(), node_) == replicas.end()) return;
    auto it = burials_.find(key);
    if (it == burials_.end()) return;
    Burial& b = it->second;
    std::set<NodeId> others(replicas.begin(), replicas.end());
    others.erase(node_);
    bool all = std::all_of(others.begin(), others.end(), [&](const NodeId& n) { return b.answered.contains(n); });
    if (!all) {
        for (const auto& n : others)
            if (!b.answered.contains(n)) outgoing_.push_back(Outgoing{n, wire::Message{messages::Request{messages::Bury{key.actor, key.key, b.stamp, node_}}}});
        return;
    }
    if (!durable) return forget_tombstone(key);
    const Instant now = clock_();
    // A request the store never answered is asked again after its time limit.
    if (b.forgetting && now < later(*b.forgetting, write_timeout_)) return;
    b.forgetting = now;
    b.request = ask(key, core::store::Storage::Forget{b.stamp}, write_timeout_, awaited::Forget{key, b.stamp});
}

void Replication::count_buried(const messages::Buried& buried) {
    auto it = burials_.find(Entity{buried.actor, buried.key});
    if (it == burials_.end() || !(it->second.stamp == buried.stamp) || buried.receiving) return;
    it->second.answered.insert(buried.replica);
}

void Replication::forgotten(std::uint64_t id, const awaited::Forget& forget, Carried result) {
    auto it = burials_.find(forget.key);
    if (it == burials_.end() || !(it->second.stamp == forget.stamp)) return;
    if (result) return forget_tombstone(forget.key);
    if (it->second.request == id) it->second.forgetting.reset();
    reported(forget.key, {Kind::unavailable, fmt::format("{}/{}: the store did not forget the deletion: {}",
                                                         forget.key.actor, forget.key.key, result.error())});
}

void Replication::forget_tombstone(const Entity& key) {
    auto it = burials_.find(key);
    if (it == burials_.end()) return;
    Stamp stamp = it->second.stamp;
    burials_.erase(it);
    replica_.purge(key.actor, key.key, stamp);
}

}  // namespace tavox::node::replication::service
