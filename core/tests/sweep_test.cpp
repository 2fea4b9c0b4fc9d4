#include "tavox/core/handoff/sweep.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace tavox::core::handoff::sweep;

namespace {

NodeId id(std::uint8_t tag) {
    NodeId n;
    n.address = "10.0.0." + std::to_string(tag) + ":1";
    n.incarnation.fill(tag);
    return n;
}

struct Fixed : Where {
    NodeId me = id(1);
    std::map<std::string, NodeId> owners;
    std::map<std::string, std::vector<NodeId>> sets;
    const NodeId& own() const override { return me; }
    std::optional<NodeId> acting(std::string_view, std::string_view key) const override {
        auto it = owners.find(std::string(key));
        return it == owners.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<NodeId> replicas(std::string_view, std::string_view key) const override {
        auto it = sets.find(std::string(key));
        return it == sets.end() ? std::vector<NodeId>{} : it->second;
    }
};

}  // namespace

TEST(Sweep, AttachReleaseAndHandOver) {
    Fixed w;
    w.owners = {{"mine", id(1)}, {"held", id(1)}, {"theirs", id(2)}, {"gone", id(2)}};
    w.sets = {{"mine", {id(1), id(2)}}, {"theirs", {id(2), id(3)}}, {"@10.0.0.9:1/p", {id(9)}}};
    std::vector<Kept> kept{{"t", "mine", true},   {"t", "held", true},  {"t", "theirs", true},
                           {"t", "quiet", false}, {"t", "nowhere", false}, {"t", "@10.0.0.9:1/p", true}};
    std::set<Entity> attached{{"t", "held"}, {"t", "gone"}};
    auto s = sweep(kept, attached, w);
    EXPECT_EQ(s.attach, (std::vector<Entity>{{"t", "mine"}}));
    EXPECT_EQ(s.release, (std::vector<Entity>{{"t", "gone"}}));
    // A key whose replicas are unknown, and a pinned key, are never handed over.
    EXPECT_EQ(s.hand, (std::vector<Handover>{{"t", "theirs", {id(2), id(3)}}}));
}
