// The burials of this node's deletions, as plain state: the queue of
// attempts, each due one delay after the last, and what each comes to.
#include "tavox/node/replication/service/burial.hpp"

#include <algorithm>

namespace tavox::node::replication::service {

using instant::later;

void Burials::lay(Replica& replica, Instant now) {
    for (auto& t : replica.tombstones()) {
        Entity key{std::move(t.actor), std::move(t.key)};
        auto it = burials_.find(key);
        // The same deletion is not queued twice, and the answers it has gathered are kept.
        if (it != burials_.end() && it->second.stamp == t.stamp) continue;
        queue_.push_back(Due{later(now, delay_), key, t.stamp});
        // A newer deletion starts with no answers. The older queue entry remains, and due drops it
        // because its stamp no longer matches.
        burials_.insert_or_assign(std::move(key), Burial{t.stamp, {}, std::nullopt, 0});
    }
}

std::vector<Entity> Burials::due(const Replica& replica, Instant now) {
    std::vector<Entity> out;
    // Collected apart and queued after the loop: with a delay of zero, a requeued entry would be
    // due at once and the loop would not end.
    std::vector<Due> again;
    while (!queue_.empty() && queue_.front().at <= now) {
        Due d = std::move(queue_.front());
        queue_.pop_front();
        auto it = burials_.find(d.key);
        if (it == burials_.end() || !(it->second.stamp == d.stamp)) continue;
        if (replica.deleted(d.key.actor, d.key.key) == d.stamp) {
            out.push_back(d.key);
            again.push_back(Due{later(now, delay_), std::move(d.key), d.stamp});
        } else {
            // Written again, handed away or purged: nothing left to bury.
            burials_.erase(it);
        }
    }
    for (auto& d : again) queue_.push_back(std::move(d));
    return out;
}

// Says what to do next for one burial. With replicas A, B and C on node A, and B answered, it asks
// C; once C has answered too, it is Store on a durable node and Forget otherwise.
Attempt Burials::attempt(const Entity& key, const std::vector<NodeId>& replicas, const NodeId& node, bool durable,
                         Instant now, Duration limit) {
    if (std::find(replicas.begin(), replicas.end(), node) == replicas.end()) return burying::Wait{};
    auto it = burials_.find(key);
    if (it == burials_.end()) return burying::Wait{};
    Burial& b = it->second;
    // The set drops duplicates, so each replica is asked once.
    std::set<NodeId> others(replicas.begin(), replicas.end());
    others.erase(node);
    burying::Ask ask{{}, b.stamp};
    for (const auto& n : others)
        if (!b.answered.contains(n)) ask.replicas.push_back(n);
    if (!ask.replicas.empty()) return ask;
    if (!durable) return burying::Forget{};
    // A request the store never answered is made again after its time limit.
    if (b.forgetting && now < later(*b.forgetting, limit)) return burying::Wait{};
    // Marks the store request as under way, so that attempts within the limit wait.
    b.forgetting = now;
    return burying::Store{b.stamp};
}

void Burials::asked(const Entity& key, std::uint64_t request) {
    auto it = burials_.find(key);
    // Only the latest request number is kept, for forgotten to compare with.
    if (it != burials_.end()) it->second.request = request;
}

void Burials::count(const core::replication::messages::Buried& buried) {
    auto it = burials_.find(Entity{buried.actor, buried.key});
    // An answer counts only for the present deletion, and not from a replica that is still
    // receiving.
    if (it == burials_.end() || !(it->second.stamp == buried.stamp) || buried.receiving) return;
    it->second.answered.insert(buried.replica);
}

Forgotten Burials::forgotten(const Entity& key, const Stamp& stamp, std::uint64_t request, bool ok) {
    auto it = burials_.find(key);
    if (it == burials_.end() || !(it->second.stamp == stamp)) return Forgotten::stale;
    if (ok) return Forgotten::forget;
    // Only a failure of the latest request allows a new one at once; a late failure of an older
    // one leaves the running wait alone.
    if (it->second.request == request) it->second.forgetting.reset();
    return Forgotten::failed;
}

std::optional<Stamp> Burials::end(const Entity& key) {
    auto it = burials_.find(key);
    if (it == burials_.end()) return std::nullopt;
    Stamp stamp = it->second.stamp;
    // The queue entry is left behind and skipped by due when its time comes.
    burials_.erase(it);
    return stamp;
}

std::optional<Instant> Burials::next() const {
    if (queue_.empty()) return std::nullopt;
    // Entries are queued with one fixed delay, so the front is the earliest as long as the given
    // times do not go back. It may belong to a burial already ended.
    return queue_.front().at;
}

const Burial* Burials::find(const Entity& key) const {
    auto it = burials_.find(key);
    return it == burials_.end() ? nullptr : &it->second;
}

}  // namespace tavox::node::replication::service
