/*
 * Keeps prepares aside, one for each actor and key, while the holder of the key is asked about it.
 * The number of keys and the bytes of their names are both bounded, and older entries make way for
 * new ones. The map holds the prepares, while a separate queue records the order in which names
 * were kept and may still list names that have left the map. Keeping returns the question to send,
 * ask_again() repeats it, and the two take calls remove what can go on.
 */
#include "tavox/core/hold/barred.hpp"

#include <algorithm>

#include "tavox/core/broken.hpp"

namespace tavox::core::hold {

using replication::messages::Prepare;

std::optional<Holding> Barred::keep(Prepare prepare, NodeId from, Epoch holder, Instant now) {
    Name name{prepare.actor, prepare.key};
    // A name larger than the whole room would push out all other entries and still not fit.
    if (cost(name) > room_) return std::nullopt;
    if (auto it = kept_.find(name); it != kept_.end()) {
        // An older epoch must not displace a newer one; an equal or newer prepare replaces what is
        // kept.
        if (versions::Epoch::lower(prepare.epoch, it->second.prepare.epoch)) return std::nullopt;
        drop(it);
    }
    while (!order_.empty() && (kept_.size() >= limit_ || bytes_ + cost(name) > room_)) {
        auto oldest = kept_.find(order_.front());
        order_.pop_front();
        // A name whose entry has already left the map frees nothing, so the loop goes on to the
        // next.
        if (oldest != kept_.end()) drop(oldest);
    }
    // Built before the prepare and the holder are moved into the map.
    Holding question{prepare.actor, prepare.key, holder};
    bytes_ += cost(name);
    order_.push_back(name);
    kept_.emplace(std::move(name), Kept{std::move(prepare), std::move(from), std::move(holder), now});
    // A key kept, dropped and kept again leaves stale names behind: they go
    // once they outnumber the keys.
    if (order_.size() > 2 * kept_.size() + 64)
        std::erase_if(order_, [&](const Name& n) { return !kept_.contains(n); });
    if (kept_.size() > limit_ || bytes_ > room_) broken::invariant("the kept prepares stay within their bounds");
    return question;
}

void Barred::drop(std::map<Name, Kept, std::less<>>::iterator it) {
    bytes_ -= cost(it->first);
    kept_.erase(it);
}

std::optional<Barred::Kept> Barred::take(std::string_view actor, std::string_view key) {
    auto it = kept_.find(Name{std::string(actor), std::string(key)});
    if (it == kept_.end()) return std::nullopt;
    Kept out = std::move(it->second);
    drop(it);
    return out;
}

std::vector<Barred::Kept> Barred::take_if(const std::function<bool(const Kept&)>& free) {
    std::vector<Kept> out;
    // Walking the queue instead of the map returns the prepares in the order of their names there.
    // A name listed twice is harmless, since its entry is gone the second time.
    for (const auto& name : order_) {
        auto it = kept_.find(name);
        if (it == kept_.end() || !free(it->second)) continue;
        out.push_back(std::move(it->second));
        drop(it);
    }
    return out;
}

std::vector<std::pair<NodeId, Holding>> Barred::ask_again(Instant now, Duration every) {
    std::vector<std::pair<NodeId, Holding>> out;
    for (auto& [name, kept] : kept_) {
        if (now - kept.asked < every) continue;
        // The wait starts over with this question, so the next one comes no sooner than a full
        // interval later.
        kept.asked = now;
        out.emplace_back(kept.holder.node, Holding{name.first, name.second, kept.holder});
    }
    return out;
}

std::vector<NodeId> Barred::holders() const {
    std::vector<NodeId> out;
    for (const auto& [_, kept] : kept_) out.push_back(kept.holder.node);
    // std::unique removes only neighbouring duplicates, hence the sort.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace tavox::core::hold
