/*
 * Compares the kept and the attached keys with their present placement and lists what this node
 * should attach, hand over or release. It changes nothing itself.
 */
#include "tavox/core/handoff/sweep.hpp"

#include <algorithm>

#include "tavox/core/placement.hpp"

namespace tavox::core::handoff::sweep {

Swept sweep(std::span<const Kept> kept, std::span<const View> attached, const Where& where) {
    Swept out;
    const NodeId& own = where.own();
    auto mine = [&](std::string_view actor, std::string_view key) {
        auto owner = where.owner(actor, key);
        // A key without an owner is not ours either, so an attached one is released.
        return owner && *owner == own;
    };
    for (const auto& k : kept) {
        // The binary search needs the attached views sorted by actor, then key.
        if (k.active && !std::binary_search(attached.begin(), attached.end(), View(k.actor, k.key)) &&
            mine(k.actor, k.key))
            out.attach.push_back(Entity{k.actor, k.key});
        if (placement::pinned(k.key)) continue;
        auto nodes = where.replicas(k.actor, k.key);
        // An empty replica list names nobody to hand over to, so the key stays.
        if (!nodes.empty() && std::find(nodes.begin(), nodes.end(), own) == nodes.end())
            out.handovers.push_back(Handover{k.actor, k.key, std::move(nodes)});
    }
    for (const auto& [actor, key] : attached)
        if (!mine(actor, key)) out.release.push_back(Entity{std::string(actor), std::string(key)});
    return out;
}

}  // namespace tavox::core::handoff::sweep
