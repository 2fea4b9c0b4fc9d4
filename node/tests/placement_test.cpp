// The node's placement: rings following the member list, replicas, owners
// and destinations of keys, pinned keys, and the steps of ring transitions.
#include "tavox/node/placement.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tavox/core/handoff/ranges.hpp"

namespace tavox::node::placement {
namespace {

NodeId id(std::string address, std::uint8_t tag) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(tag);
    return n;
}

const NodeId a = id("10.0.0.1:1", 1), b = id("10.0.0.2:1", 2), c = id("10.0.0.3:1", 3);

Member m(const NodeId& n, Status s = Status::alive) { return Member{n, s, {}}; }

struct Nothing : Transfers {
    bool receiving(const Step&, std::string_view) const override { return false; }
};
struct Some : Transfers {
    std::function<bool(const Step&, std::string_view)> f;
    bool receiving(const Step& s, std::string_view k) const override { return f(s, k); }
};

Counts counts(std::optional<std::uint64_t> n = 2) {
    Counts c;
    if (n)
        c.learn("t", *n);
    else
        c.give_up("t");
    return c;
}

}  // namespace

TEST(Placement, NothingBeforeTheFirstMemberList) {
    Placement p(a);
    for (std::string key : {"k", "@10.0.0.1:1/k"}) {
        EXPECT_TRUE(p.replicas("t", key, counts(), Nothing{}).empty());
        EXPECT_FALSE(p.owner("t", key, counts(), Nothing{}));
        EXPECT_FALSE(p.destination("t", key, counts()));
    }
}

TEST(Placement, JoiningStepsPullWhatTheNodeNowKeeps) {
    Placement p(a);
    auto alone = p.update({m(a)}, counts());
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(alone[0].from.members.empty());
    EXPECT_EQ(alone[0].to.members, std::vector<NodeId>{a});
    ASSERT_EQ(alone[0].ranges.size(), 1u);
    EXPECT_EQ(alone[0].ranges[0].start, alone[0].ranges[0].end);
    // The handoff releases it; a second member makes one step from its ring.
    p.released(alone[0]);
    auto two = p.update({m(a), m(b)}, counts());
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].from.members, std::vector<NodeId>{b});
    EXPECT_EQ(two[0].to.members.size(), 2u);
    EXPECT_EQ(p.pending("t").size(), 1u);
    p.released(two[0]);
    EXPECT_TRUE(p.pending("t").empty());

    // A status change alone keeps the ring and makes no step, yet the owner moves.
    std::string key;
    for (int i = 0;; ++i) {
        key = "k" + std::to_string(i);
        if (p.replicas("t", key, counts(), Nothing{})[0] == a) break;
    }
    EXPECT_EQ(p.owner("t", key, counts(), Nothing{}), a);
    auto ring = *p.ring();
    EXPECT_TRUE(p.update({m(a, Status::dead), m(b)}, counts()).empty());
    EXPECT_EQ(*p.ring(), ring);
    EXPECT_EQ(p.owner("t", key, counts(), Nothing{}), b);
    EXPECT_EQ(p.destination("t", key, counts()), b);
    for (auto s : {Status::leaving, Status::left}) {
        p.update({m(a, s), m(b)}, counts());
        EXPECT_EQ(p.owner("t", key, counts(), Nothing{}), b);
    }
    p.update({m(a, Status::suspect), m(b)}, counts());
    EXPECT_EQ(p.owner("t", key, counts(), Nothing{}), a);
}

TEST(Placement, ArrivingKeysArePlacedByTheOldestStepStillReceivingThem) {
    Placement p(c);
    p.update({m(a), m(b)}, counts(1));
    auto steps = p.update({m(a), m(b), m(c)}, counts(1));
    ASSERT_EQ(steps.size(), 1u);
    // A key that moves from a to c.
    std::string key;
    for (int i = 0;; ++i) {
        key = "k" + std::to_string(i);
        if (p.replicas("t", key, counts(1), Nothing{})[0] == c &&
            steps[0].from.replicas(core::placement::token("t", key), 1)[0] == a)
            break;
    }
    Some receiving;
    receiving.f = [&](const Step& s, std::string_view) { return s == steps[0]; };
    EXPECT_EQ(p.replicas("t", key, counts(1), receiving), std::vector<NodeId>{a});
    EXPECT_EQ(p.owner("t", key, counts(1), receiving), a);
    // Two pending steps both receiving it: the oldest decides.
    auto later = p.update({m(b), m(c)}, counts(1));
    ASSERT_FALSE(later.empty());
    Some both;
    both.f = [](const Step&, std::string_view) { return true; };
    EXPECT_EQ(p.replicas("t", key, counts(1), both), std::vector<NodeId>{a});
    // a has no record any more: as owner it is skipped.
    EXPECT_EQ(p.owner("t", key, counts(1), both), std::nullopt);
    // Released, the key is placed by the ring of all members.
    p.released(steps[0]);
    for (const auto& s : later) p.released(s);
    EXPECT_EQ(p.replicas("t", key, counts(1), both), std::vector<NodeId>{c});
}

TEST(Placement, KeepsAKeyWhenAmongItsReplicas) {
    Placement p(a);
    EXPECT_FALSE(p.keeps("t", "k", counts(1), Nothing{}));
    p.update({m(a), m(b), m(c)}, counts(1));
    std::size_t kept = 0;
    for (int i = 0; i < 60; ++i) {
        auto key = "k" + std::to_string(i);
        const bool mine = p.replicas("t", key, counts(1), Nothing{}) == std::vector<NodeId>{a};
        EXPECT_EQ(p.keeps("t", key, counts(1), Nothing{}), mine) << key;
        kept += mine;
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 60u);
    Placement client;
    client.update({m(a), m(b)}, counts(1));
    EXPECT_FALSE(client.keeps("t", "k", counts(1), Nothing{}));
}

// What the node vouches for when it serves a pull: its ranges on the current
// ring and on the ring before it, so a node that lost a range to a joiner
// still answers for what it held until then.
TEST(Placement, KeptRangesAreThoseOfTheCurrentRingAndTheOneBefore) {
    using core::handoff::ranges::covers;
    using core::handoff::ranges::merged;
    auto holds = [](const Placement& p, const std::string& key) {
        return covers(merged(p.kept("t", counts(1))), core::placement::token("t", key));
    };
    auto replica = [](const std::vector<NodeId>& members, const std::string& key) {
        return core::placement::Ring::build(members).replicas(core::placement::token("t", key), 1).front();
    };
    Placement p(a);
    EXPECT_TRUE(p.kept("t", counts(1)).empty());
    p.update({m(a), m(b)}, counts(1));
    p.update({m(a), m(b), m(c)}, counts(1));
    std::size_t lost = 0;
    for (int i = 0; i < 200; ++i) {
        auto key = "k" + std::to_string(i);
        const bool before = replica({a, b}, key) == a, now = replica({a, b, c}, key) == a;
        EXPECT_EQ(holds(p, key), before || now) << key;
        lost += before && !now;
    }
    EXPECT_GT(lost, 0u);
    // A third ring: the first is forgotten.
    p.update({m(a), m(c)}, counts(1));
    for (int i = 0; i < 200; ++i) {
        auto key = "k" + std::to_string(i);
        EXPECT_EQ(holds(p, key), replica({a, b, c}, key) == a || replica({a, c}, key) == a) << key;
    }
    EXPECT_TRUE(p.kept("other", counts(1)).empty());
    Placement client;
    client.update({m(a), m(b)}, counts(1));
    EXPECT_TRUE(client.kept("t", counts(1)).empty());
}

TEST(Placement, PinnedKeysStayWithTheirNode) {
    Placement p(a);
    NodeId restarted = id("10.0.0.2:1", 9);
    p.update({m(a), m(b, Status::dead), m(restarted)}, counts());
    // Two records of one address: the alive one; among equals, the first by NodeId.
    EXPECT_EQ(p.advertised("10.0.0.2:1"), restarted);
    NodeId twin = id("10.0.0.2:1", 0);
    p.update({m(a), m(twin), m(restarted)}, counts());
    EXPECT_EQ(p.advertised("10.0.0.2:1"), twin);
    // The node of a pinned key is dead: one replica, no owner, no destination.
    p.update({m(a), m(b, Status::dead)}, counts());
    EXPECT_EQ(p.replicas("t", "@10.0.0.2:1/x", counts(), Nothing{}), std::vector<NodeId>{b});
    EXPECT_FALSE(p.owner("t", "@10.0.0.2:1/x", counts(), Nothing{}));
    EXPECT_FALSE(p.destination("t", "@10.0.0.2:1/x", counts()));
    EXPECT_TRUE(p.replicas("t", "@10.9.9.9:1/x", counts(), Nothing{}).empty());
}

TEST(Placement, Counts) {
    Counts c;
    c.learn("t", 3);
    c.give_up("t");
    EXPECT_EQ(c.count("t"), 3u);
    c.give_up("u");
    EXPECT_TRUE(c.contains("u"));
    EXPECT_EQ(c.count("u"), std::nullopt);
    c.learn("u", 2);
    EXPECT_EQ(c.count("u"), 2u);
    // A type without a count is kept by every member.
    Placement p(a);
    p.update({m(a), m(b), m(tavox::node::placement::c)}, c);
    EXPECT_EQ(p.replicas("u", "k", c, Nothing{}).size(), 2u);
    c.give_up("v");
    EXPECT_EQ(p.replicas("v", "k", c, Nothing{}).size(), 3u);
}

TEST(Placement, LearnedTypesAndNodesWithoutAnId) {
    Placement p(a);
    Counts none;
    p.update({m(a)}, none);
    p.learned("t");
    // Not yet part of a cluster: the type's first ring comes from the next
    // update, with a step whose old ring lacks this node.
    auto steps = p.update({m(a), m(b)}, counts());
    ASSERT_FALSE(steps.empty());
    EXPECT_FALSE(steps[0].from.has(a));
    // Once clustered, a learned type starts on the current ring without a step.
    p.learned("u");
    Counts both = counts();
    both.learn("u", 2);
    auto again = p.update({m(a), m(b)}, both);
    EXPECT_TRUE(again.empty());

    Placement client;
    EXPECT_TRUE(client.update({m(a), m(b)}, counts()).empty());
    EXPECT_EQ(client.replicas("t", "k", counts(), Nothing{}).size(), 2u);
}

// The owner and the destination of a key are the first available of its
// replicas, for every width (the wide ones walk another way) and whichever
// members are down; asked again, after other widths, and after the members'
// statuses change under the same ring.
TEST(Placement, OwnerIsTheFirstAvailableReplica) {
    const Status statuses[] = {Status::alive, Status::dead, Status::suspect, Status::leaving, Status::dead};
    auto list = [&](int shift) {
        std::vector<Member> out;
        for (int i = 0; i < 12; ++i)
            out.push_back(m(id("10.0.1." + std::to_string(i) + ":1", std::uint8_t(i + 1)), statuses[(i + shift) % 5]));
        return out;
    };
    // The last width is the first: the same width across a change of statuses.
    const std::optional<std::uint64_t> widths[] = {12, 1, 2, 3, 8, 9, std::nullopt};
    Placement p(list(0)[0].node);
    for (int shift = 0; shift < 3; ++shift) {
        p.update(list(shift), counts());
        for (auto n : widths)
            for (int again = 0; again < 2; ++again)
                for (int i = 0; i < 300; ++i) {
                    // Two keys too long for the token table among them.
                    auto key = i < 2 ? std::string(Tokens::longest + 1, char('x' + i)) : "k" + std::to_string(i);
                    std::optional<NodeId> first;
                    for (const auto& r : p.replicas("t", key, counts(n), Nothing{}))
                        if (available(p.members().at(r).status)) {
                            first = r;
                            break;
                        }
                    ASSERT_EQ(p.owner("t", key, counts(n), Nothing{}), first) << key << " " << n.value_or(0);
                    ASSERT_EQ(p.destination("t", key, counts(n)), first) << key << " " << n.value_or(0);
                }
    }
}

// The table of lately placed keys gives each key its own token: for the
// same key of other types, keys that share a slot, keys seen again after
// others took their slot, and names too long to keep.
TEST(Placement, TokensAreThoseOfTheirKeys) {
    Tokens tokens;
    const std::string long_key(Tokens::longest, 'k');
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < 3 * Tokens::slots; ++i) {
            auto key = "k" + std::to_string(i);
            for (std::string_view actor : {"a", "b"})
                ASSERT_EQ(tokens.of(actor, key), core::placement::token(actor, key)) << actor << "/" << key;
        }
        // The same keys under many types: some of them share a slot.
        for (int i = 0; i < 64; ++i) {
            auto key = "k" + std::to_string(i);
            for (int t = 0; t < 256; ++t) {
                auto actor = "t" + std::to_string(t);
                ASSERT_EQ(tokens.of(actor, key), core::placement::token(actor, key)) << actor << "/" << key;
            }
        }
        for (std::string_view actor : {"", "a", "ab"})
            ASSERT_EQ(tokens.of(actor, long_key), core::placement::token(actor, long_key)) << actor;
        ASSERT_EQ(tokens.of("a/k", "1"), core::placement::token("a", "k/1"));
        ASSERT_EQ(tokens.of("", ""), core::placement::token("", ""));
    }
}

}  // namespace tavox::node::placement
