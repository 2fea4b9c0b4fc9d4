/*
 * Checks the range arithmetic behind a handoff: turning wrapping token ranges into plain arcs,
 * finding what a node gains between two rings, and deciding whether a token is still being
 * received. A range (start, end] leaves out its start and may wrap past the top, and equal ends
 * mean the whole circle. An arc [lo, hi) leaves out its end and never wraps. Worked examples fix
 * the exact output, and seeded random rounds compare the results with a token-by-token test.
 */
#include "tavox/core/handoff/ranges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace ranges = tavox::core::handoff::ranges;
using ranges::Arc;
using ranges::circle;
using ranges::NodeId;
using ranges::Range;
using ranges::Ring;
using ranges::Token;
using ranges::Transfer;

namespace {

// The highest token. The bound circle is one more than this, which does not fit in a Token, so
// arcs need a wider type to end there.
constexpr Token top = UINT64_MAX;

NodeId id(std::uint8_t fill) {
    NodeId n;
    n.incarnation.fill(fill);
    return n;
}

// A ring with hand-picked tokens, each node given in ring order.
Ring ring_of(std::vector<std::pair<Token, NodeId>> entries) {
    Ring ring;
    for (const auto& [t, node] : entries) ring.members.push_back(node);
    // Sorting brings a node's repeated entries together for std::unique, and it must happen before
    // owner indexes are taken, since it moves the members.
    std::sort(ring.members.begin(), ring.members.end(), tavox::core::placement::RingOrder{});
    ring.members.erase(std::unique(ring.members.begin(), ring.members.end()), ring.members.end());
    std::vector<std::pair<Token, std::uint32_t>> pairs;
    for (const auto& [t, node] : entries) {
        auto at = std::find(ring.members.begin(), ring.members.end(), node);
        pairs.emplace_back(t, std::uint32_t(at - ring.members.begin()));
    }
    // Ordering by token and then member index puts nodes with equal tokens in ring order.
    std::sort(pairs.begin(), pairs.end());
    for (auto [t, m] : pairs) {
        ring.tokens.push_back(t);
        ring.owners.push_back(m);
    }
    return ring;
}

// The reference answer for one token, taken from the ring's own replica walk; a node that is not a
// member keeps nothing.
bool keeps(const Ring& ring, const NodeId& node, std::size_t n, Token t) {
    const auto reps = ring.replicas(t, n);
    return std::find(reps.begin(), reps.end(), node) != reps.end();
}

bool covers(const std::vector<Range>& rs, Token t) {
    return std::any_of(rs.begin(), rs.end(), [t](const Range& r) { return r.contains(t); });
}

}  // namespace

TEST(Ranges, ArcsNeverWrap) {
    using Arcs = std::vector<Arc>;
    // Moving from (start, end] to [lo, hi) adds one to both ends, so (100, 200] becomes [101,
    // 201).
    EXPECT_EQ(ranges::arcs({{100, 200}}), (Arcs{{101, 201}}));
    // A wrapping range splits in two at the top. The part from 0 sorts first, and the upper part
    // starts at top - 8, which is circle - 9.
    EXPECT_EQ(ranges::arcs({{top - 9, 5}}), (Arcs{{0, 6}, {circle - 9, circle}}));
    EXPECT_EQ(ranges::arcs({{7, 7}}), (Arcs{{0, circle}}));
    // Nothing lies above a start at the top, so the upper part is the empty arc [circle, circle).
    EXPECT_EQ(ranges::arcs({{top, 3}}), (Arcs{{0, 4}, {circle, circle}}));
    EXPECT_EQ(ranges::arcs({{10, top}}), (Arcs{{11, circle}}));
    EXPECT_EQ(ranges::arcs({{300, 400}, {100, 200}}), (Arcs{{101, 201}, {301, 401}}));
    EXPECT_EQ(ranges::arcs({}), Arcs{});
}

TEST(Ranges, GainedExamples) {
    const NodeId x = id(1), y = id(2);
    // The node keeps (old.first, old.second] on the old ring and likewise on the new, one replica a key.
    auto kept = [&](Token before, Token mine) { return ring_of({{before, y}, {mine, x}}); };
    using Rs = std::vector<Range>;
    // The node kept (100, 200] and now keeps (50, 250], so only the two margins are new. When the
    // range moves to (150, 300], only (200, 300] is new, and when it shrinks there is nothing to
    // gain.
    EXPECT_EQ(ranges::gained(kept(100, 200), kept(50, 250), x, 1), (Rs{{50, 100}, {200, 250}}));
    EXPECT_EQ(ranges::gained(kept(100, 200), kept(150, 300), x, 1), (Rs{{200, 300}}));
    EXPECT_EQ(ranges::gained(kept(100, 200), kept(100, 200), x, 1), Rs{});
    EXPECT_EQ(ranges::gained(kept(50, 250), kept(100, 200), x, 1), Rs{});

    const Ring without = ring_of({{40, y}});
    // (top - 10, 5]: the node's token 5 follows y's token top - 10.
    EXPECT_EQ(ranges::gained(without, kept(top - 10, 5), x, 1), (Rs{{top - 10, 5}}));
    // The whole circle, whatever token the new ring's range named.
    EXPECT_EQ(ranges::gained(without, ring_of({{40, x}}), x, 1), (Rs{{top, top}}));
    // With two replicas and two members x keeps every key, so the gain is the whole circle
    // although x owns just one token.
    EXPECT_EQ(ranges::gained(without, ring_of({{40, x}, {90, y}}), x, 2), (Rs{{top, top}}));
    EXPECT_EQ(ranges::gained(Ring{}, Ring{}, x, 3), Rs{});
}

TEST(Ranges, GainedAgreesWithThePlacementOfEveryToken) {
    std::mt19937_64 rng(17);
    const std::vector<NodeId> pool = {id(1), id(2), id(3), id(4), id(5)};
    auto random_ring = [&] {
        std::vector<std::pair<Token, NodeId>> entries;
        for (const auto& node : pool) {
            // Leaving out about a third of the nodes in each ring covers nodes that join, leave or
            // are in neither ring.
            if (rng() % 3 == 0) continue;
            for (int i = 0, count = 1 + int(rng() % 3); i < count; ++i) {
                const Token t = rng() % 30;
                entries.emplace_back(t < 26 ? t : top - (t - 26), node);
            }
        }
        return ring_of(entries);
    };
    for (int round = 0; round < 400; ++round) {
        const Ring from = random_ring(), to = random_ring();
        const NodeId& node = pool[rng() % pool.size()];
        const std::size_t n = 1 + rng() % 3;
        const auto gained = ranges::gained(from, to, node, n);
        // Visits 0 to 29, jumps to top - 4, goes on to the top and then to 31, which only ends the
        // loop. That covers each token a ring can draw, and a neighbour on either side of the gap.
        for (Token t = 0; t != 31; t = t == 29 ? top - 4 : t == top ? 31 : t + 1) {
            ASSERT_EQ(covers(gained, t), keeps(to, node, n, t) && !keeps(from, node, n, t))
                << "round " << round << " token " << t;
        }
        // A wrapping range can only come first; the others ascend.
        for (std::size_t i = 1; i < gained.size(); ++i) {
            EXPECT_LT(gained[i].start, gained[i].end);
            if (gained[i - 1].start < gained[i - 1].end) {
                // The strict comparison also demands a gap, so two ranges that touch, such as (10,
                // 20] and (20, 30], must have been joined into one.
                EXPECT_LT(gained[i - 1].end, gained[i].start);
            }
        }
    }
}

TEST(Ranges, ReceivingCountsOnlySettledReplicasOfTheKey) {
    const NodeId a = id(1), b = id(2), c = id(3), d = id(4);
    Transfer transfer;
    transfer.ranges = {{100, 200}};
    transfer.ring = ring_of({{10, a}, {160, b}, {170, c}, {180, d}});
    transfer.replicas = 3;
    transfer.need = 2;
    // Pins down the replicas the cases rely on: a is not one of them for token 150, so a settled a
    // must not count there.
    ASSERT_EQ(transfer.ring.replicas(150, 3), (std::vector<NodeId>{b, c, d}));

    struct Case {
        std::set<NodeId> settled;
        Token token;
        bool receiving;
    };
    // A token is being received while it lies in the ranges and fewer than two of its replicas
    // have settled. For 150, {a, b} counts as one and {b, d} as two. Token 100 is the excluded
    // start of the range and 200 its included end. The walk from 200 wraps to a, b and c, so a
    // settled b alone is not enough.
    const std::vector<Case> cases = {
        {{a, b}, 150, true},  {{b, d}, 150, false}, {{}, 150, true},        {{b, c, d}, 150, false},
        {{}, 250, false},     {{}, 100, false},     {{b}, 200, true},       {{a}, 101, true},
    };
    for (const auto& c : cases) {
        transfer.settled = c.settled;
        transfer.done = c.settled;
        EXPECT_EQ(transfer.receiving(c.token), c.receiving) << c.token;
    }

    // Done but not settled (the source was itself receiving) never ends it.
    transfer.need = 3;
    transfer.done = {b, c, d};
    transfer.settled = {b, c};
    EXPECT_TRUE(transfer.receiving(150));
    transfer.settled = {b, c, d};
    EXPECT_FALSE(transfer.receiving(150));

    // The whole circle, and an empty source ring.
    transfer.ranges = {{7, 7}};
    transfer.settled = {};
    EXPECT_TRUE(transfer.receiving(3));
    EXPECT_TRUE(transfer.receiving(top));
    // With no replicas the settled count stays at 0, so the answer depends on need alone: 0 is
    // below 3, but not below 0.
    transfer.ring = Ring{};
    EXPECT_TRUE(transfer.receiving(3));
    transfer.need = 0;
    EXPECT_FALSE(transfer.receiving(3));
}

TEST(Ranges, PendingSources) {
    const NodeId a = id(1), b = id(2), c = id(3), d = id(4);
    Transfer transfer;
    transfer.expected = {a, b, c};
    transfer.done = {b};
    EXPECT_EQ(transfer.pending(), (std::set<NodeId>{a, c}));
    // A source that is done but was never expected, such as d, has no effect.
    transfer.done = {a, b, c, d};
    EXPECT_TRUE(transfer.pending().empty());
}

// Merged arcs hold exactly the tokens of their ranges, looked up by
// bisection, and two lists overlap exactly when some token is in both:
// checked against each range's own test on random ranges (wrapping ones and
// whole circles among them) and on the tokens at and next to their ends.
TEST(Ranges, MergedArcsHoldExactlyTheTokensOfTheirRanges) {
    std::mt19937_64 rng(7);
    auto token = [&] {
        switch (rng() % 4) {
            case 0: return Token(rng() % 64);
            case 1: return Token(top - rng() % 64);
            default: return Token(rng());
        }
    };
    auto some = [&](std::size_t n) {
        std::vector<Range> out;
        for (std::size_t i = 0; i < n; ++i) {
            // One range in eight is given equal ends on purpose, since two independent draws would
            // rarely produce a whole circle.
            auto a = token(), b = rng() % 8 == 0 ? a : token();
            out.push_back(Range{a, b});
        }
        return out;
    };
    for (int round = 0; round < 2000; ++round) {
        auto a = some(rng() % 6), b = some(rng() % 6);
        auto ma = ranges::merged(a), mb = ranges::merged(b);
        // Strictly less means merged arcs are sorted, do not overlap and do not even touch.
        for (std::size_t i = 1; i < ma.size(); ++i) ASSERT_LT(ma[i - 1].hi, ma[i].lo);
        std::vector<Token> probes = {0, 1, top, top - 1};
        // Token(-1) is the highest token, so adding it steps back by one through unsigned
        // overflow; each end is probed below, at and above.
        for (const auto& r : a)
            for (Token d : {Token(0), Token(1), Token(-1)}) probes.insert(probes.end(), {r.start + d, r.end + d});
        for (int i = 0; i < 8; ++i) probes.push_back(token());
        bool shared = false;
        for (Token t : probes) {
            bool in_a = std::any_of(a.begin(), a.end(), [&](const Range& r) { return r.contains(t); });
            bool in_b = std::any_of(b.begin(), b.end(), [&](const Range& r) { return r.contains(t); });
            ASSERT_EQ(ranges::covers(ma, t), in_a) << t;
            shared = shared || (in_a && in_b);
        }
        // Overlap against the pairwise test of the arcs.
        bool pairwise = false;
        // Two half-open arcs share a token only if the larger lo is below the smaller hi. Arcs
        // that merely touch, such as [4, 6) and [6, 9), compare 6 with 6 and do not count, and
        // neither does an empty arc.
        for (const auto& x : ranges::arcs(a))
            for (const auto& y : ranges::arcs(b))
                if (std::max(x.lo, y.lo) < std::min(x.hi, y.hi)) pairwise = true;
        ASSERT_EQ(ranges::overlap(ma, mb), pairwise);
        // This holds in one direction only. The probes follow the ends of a, so if a is the whole
        // circle and b is short, they can all miss a real overlap.
        if (shared) {
            ASSERT_TRUE(pairwise);
        }
    }
}
