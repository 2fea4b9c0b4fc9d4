// The sweep: which kept keys to start, which running keys to let go, which
// kept keys to hand over.
#include <gtest/gtest.h>

#include <map>

#include "tavox/core/handoff/sweep.hpp"

using namespace tavox::core::handoff::sweep;

namespace {

NodeId id(std::uint8_t n) {
    NodeId out{"127.0.0.1:" + std::to_string(n), {}};
    out.incarnation.fill(n);
    return out;
}

// Placement by key text: the first replica owns it unless `none` names it.
struct Table : Where {
    NodeId self = id(1);
    std::map<std::string, std::vector<NodeId>, std::less<>> placed;
    std::vector<std::string> unowned;
    const NodeId& own() const override { return self; }
    std::optional<NodeId> owner(std::string_view, std::string_view key) const override {
        auto it = placed.find(key);
        if (it == placed.end() || it->second.empty()) return std::nullopt;
        if (std::find(unowned.begin(), unowned.end(), key) != unowned.end()) return std::nullopt;
        return it->second.front();
    }
    std::vector<NodeId> replicas(std::string_view, std::string_view key) const override {
        auto it = placed.find(key);
        return it == placed.end() ? std::vector<NodeId>{} : it->second;
    }
};

}  // namespace

TEST(Sweep, AttachReleaseAndHandOver) {
    Table where;
    where.placed = {
        {"mine-active", {id(1), id(2)}},   // owned here, active, not running: attach
        {"mine-idle", {id(1), id(2)}},     // owned here but not active: nothing
        {"running", {id(1)}},              // owned here and running: nothing
        {"moved", {id(2), id(3)}},         // no longer here: hand over; running: release
        {"second", {id(2), id(1)}},        // a replica here, owned elsewhere: kept
        {"@127.0.0.1:2/pin", {id(2)}},     // pinned elsewhere: never handed over
        {"gone", {}},                      // nobody replicates it: nothing to hand over
        {"lost-owner", {id(1)}},           // running, but this node may not act as owner: release
    };
    where.unowned = {"lost-owner"};
    std::vector<Kept> kept = {
        {"t", "mine-active", true}, {"t", "mine-idle", false},       {"t", "running", true},
        {"t", "moved", true},       {"t", "second", true},           {"t", "@127.0.0.1:2/pin", true},
        {"t", "gone", true},
    };
    std::vector<View> attached = {{"t", "lost-owner"}, {"t", "moved"}, {"t", "running"}};
    auto swept = sweep(kept, attached, where);
    EXPECT_EQ(swept.attach, (std::vector<Entity>{{"t", "mine-active"}}));
    EXPECT_EQ(swept.release, (std::vector<Entity>{{"t", "lost-owner"}, {"t", "moved"}}));
    EXPECT_EQ(swept.handovers, (std::vector<Handover>{{"t", "moved", {id(2), id(3)}}}));
}
