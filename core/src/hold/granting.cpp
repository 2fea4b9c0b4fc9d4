/*
 * Remembers when each other node was last heard from and lets its hold stand for the granted time
 * after that. The own node always stands and is never recorded.
 */
#include "tavox/core/hold/granting.hpp"

#include <algorithm>

#include "tavox/core/broken.hpp"

namespace tavox::core::hold {

Granting::Granting(NodeId own, Duration granted) : own_(std::move(own)), granted_(granted) {
    if (granted_ < Duration::zero()) broken::invariant("a hold is granted for no negative time");
}

std::optional<Held> Granting::hold(const NodeId& from, const Hold& hold, std::uint64_t view, Instant now) {
    // A hold from another view gets no answer and does not prolong anything.
    if (from == own_ || hold.view != view) return std::nullopt;
    heard(from, now);
    return Held{hold.round, view};
}

void Granting::heard(const NodeId& from, Instant now) {
    if (from == own_) return;
    auto [it, fresh] = heard_.try_emplace(from, now);
    // An earlier instant that comes in late must not shorten the hold.
    if (!fresh) it->second = std::max(it->second, now);
}

bool Granting::stands(const NodeId& holder, Instant now) const {
    if (holder == own_) return true;
    auto at = lapses(holder);
    // The hold is over at the very instant it lapses; a node never heard from has none.
    return at && now < *at;
}

std::optional<Instant> Granting::lapses(const NodeId& holder) const {
    auto it = heard_.find(holder);
    if (holder == own_ || it == heard_.end()) return std::nullopt;
    return plus(it->second, granted_);
}

void Granting::keep_only(const std::set<NodeId>& members) {
    std::erase_if(heard_, [&](const auto& entry) { return !members.contains(entry.first); });
}

}  // namespace tavox::core::hold
