#include "tavox/core/handoff/sweep.hpp"

#include <algorithm>

#include "tavox/core/placement.hpp"

namespace tavox::core::handoff::sweep {

Swept sweep(const std::vector<Kept>& kept, const std::set<Entity>& attached, const Where& where) {
    Swept out;
    const NodeId& own = where.own();
    for (const auto& k : kept) {
        if (k.active && !attached.contains(Entity{k.actor, k.key}) && where.acting(k.actor, k.key) == own)
            out.attach.push_back(Entity{k.actor, k.key});
    }
    for (const auto& e : attached) {
        if (where.acting(e.actor, e.key) != own) out.release.push_back(e);
    }
    for (const auto& k : kept) {
        if (placement::pinned(k.key)) continue;
        auto nodes = where.replicas(k.actor, k.key);
        if (nodes.empty() || std::find(nodes.begin(), nodes.end(), own) != nodes.end()) continue;
        out.hand.push_back(Handover{k.actor, k.key, std::move(nodes)});
    }
    return out;
}

}  // namespace tavox::core::handoff::sweep
