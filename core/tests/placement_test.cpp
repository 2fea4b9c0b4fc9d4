/*
 * Checks how a hash ring places keys: how names turn into tokens, which nodes keep a key, which
 * ranges a node keeps, and how one ring becomes another a node at a time. Exact cases use
 * hand-picked tokens, so the expected answers can be worked out on paper. Random cases compare the
 * ring with a plain walk over its entries, or a changed ring with one built from scratch. The
 * generators have constant seeds, so a failing round can be repeated. A ring holds its sorted
 * members and two parallel lists, tokens and owners, where an owner is an index into the members.
 */
#include "tavox/core/placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace placement = tavox::core::placement;
using placement::NodeId;
using placement::Range;
using placement::Ring;
using placement::Token;

namespace {

// Fills every incarnation byte with one value, so the smaller fill sorts first and the address
// matters only between equal fills.
NodeId id(std::uint8_t fill, std::optional<std::string> address = std::nullopt) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(fill);
    return n;
}

// A ring with hand-picked tokens, kept in the ring's own order.
Ring ring_of(std::vector<std::pair<Token, NodeId>> entries) {
    Ring ring;
    for (const auto& [t, node] : entries) ring.members.push_back(node);
    // A node appears once per token it owns, and std::unique drops only adjacent repeats, so the
    // sort has to come first.
    std::sort(ring.members.begin(), ring.members.end(), placement::RingOrder{});
    ring.members.erase(std::unique(ring.members.begin(), ring.members.end()), ring.members.end());
    std::vector<std::pair<Token, std::uint32_t>> pairs;
    for (const auto& [t, node] : entries) {
        auto at = std::find(ring.members.begin(), ring.members.end(), node);
        // Positions are looked up only now that the members are sorted and free of repeats; an
        // index taken earlier could point at another node.
        pairs.emplace_back(t, std::uint32_t(at - ring.members.begin()));
    }
    // Pairs sort by token and then by member index, so nodes that share a token follow ring order
    // whatever order the entries came in.
    std::sort(pairs.begin(), pairs.end());
    for (auto [t, m] : pairs) {
        ring.tokens.push_back(t);
        ring.owners.push_back(m);
    }
    return ring;
}

// The replicas by a plain walk over every entry, for comparison.
std::vector<NodeId> model_replicas(const Ring& ring, Token t, std::size_t n) {
    // Finds the first token at or after t, then steps round the circle and takes each owner not
    // yet seen. If every token is below t, s equals count and the modulo brings the walk back to
    // entry 0. An empty ring never enters the loop, so there is no modulo by zero. Capping n at
    // the member count stops the walk once every member is in.
    std::vector<NodeId> out;
    const std::size_t count = ring.tokens.size();
    std::size_t s = 0;
    while (s < count && ring.tokens[s] < t) ++s;
    for (std::size_t step = 0; step < count && out.size() < std::min(n, ring.members.size()); ++step) {
        const NodeId& owner = ring.members[ring.owners[(s + step) % count]];
        if (std::find(out.begin(), out.end(), owner) == out.end()) out.push_back(owner);
    }
    return out;
}

bool covers(const std::vector<Range>& ranges, Token t) {
    return std::any_of(ranges.begin(), ranges.end(), [t](const Range& r) { return r.contains(t); });
}

// Small tokens collide often; the ones next to the top exercise the wrap.
std::vector<Token> probes() {
    std::vector<Token> out;
    for (Token t = 0; t <= 24; ++t) out.push_back(t);
    // The unsigned counter overflows to zero after UINT64_MAX, which ends the loop after four
    // tokens. A test for t <= UINT64_MAX would hold for every value and never end.
    for (Token t = UINT64_MAX - 3; t != 0; ++t) out.push_back(t);
    return out;
}

Token small_token(std::mt19937_64& rng) {
    const Token t = rng() % 24;
    // Draws 21, 22 and 23 become UINT64_MAX, UINT64_MAX - 1 and UINT64_MAX - 2. The probes
    // therefore reach past the drawn tokens on both sides of the gap: 21 to 24 above the low ones
    // and UINT64_MAX - 3 below the high ones.
    return t < 21 ? t : UINT64_MAX - (t - 21);
}

Ring random_small_ring(std::mt19937_64& rng) {
    // Zero is a possible draw and gives an empty ring, so the comparisons cover that case too.
    const int members = int(rng() % 6);
    std::vector<std::pair<Token, NodeId>> entries;
    for (int m = 0; m < members; ++m) {
        // Same incarnation, different addresses: the address breaks the tie.
        const NodeId node = id(std::uint8_t(rng() % 3), "h:" + std::to_string(m));
        const int count = 1 + int(rng() % 4);
        for (int i = 0; i < count; ++i) entries.emplace_back(small_token(rng), node);
    }
    return ring_of(entries);
}

// Random incarnations make a repeated node practically impossible. The tests lean on that when
// they expect an exact member count or erase a single node by value. About one node in four has no
// address.
std::vector<NodeId> random_nodes(std::mt19937_64& rng, std::size_t count) {
    std::vector<NodeId> out;
    for (std::size_t i = 0; i < count; ++i) {
        NodeId n;
        for (auto& b : n.incarnation) b = std::uint8_t(rng());
        if (rng() % 4) n.address = "10.0.0." + std::to_string(rng() % 256) + ":7000";
        out.push_back(n);
    }
    return out;
}

}  // namespace

TEST(Ring, TokensAreEightByteBlake2bDigestsReadBigEndian) {
    // Expected values from hashlib.blake2b(text, digest_size=8), read big-endian.
    const std::vector<std::pair<std::string, Token>> table = {
        {"", 0xe4a6a0577479b2b4},
        {"a", 0x40f89e395b66422f},
        {"actor/key", 0xb1ae003852401e45},
        {"counter/1", 0xf8c55ffc89749de1},
        {"None/00112233-4455-6677-8899-aabbccddeeff/5", 0x866b65e737ca1401},
        {"10.0.0.1:7000/00000000-0000-0000-0000-000000000000/0", 0x4ea9704bf5ce2d16},
        {"mod:Counter/\xc3\xa9t\xc3\xa9", 0xaa494f26a1be1c59},
    };
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(placement::digest(tavox::core::bytes::view(text)), expected) << text;
    }
    // A key's token is the digest of its two parts joined by a slash, so these match the table
    // rows for "actor/key" and "counter/1".
    EXPECT_EQ(placement::token("actor", "key"), 0xb1ae003852401e45u);
    EXPECT_EQ(placement::token("counter", "1"), 0xf8c55ffc89749de1u);
}

TEST(Ring, NodeTokensNameTheAddressAndIncarnation) {
    NodeId plain;
    // Gives the bytes 00, 11, 22 up to ff, which is the incarnation spelled out in the "None/" row
    // of the digest table.
    for (int i = 0; i < 16; ++i) plain.incarnation[i] = std::uint8_t(i * 0x11);
    // Token numbers start at 0, so six is the smallest count that includes the table's text ending
    // in "/5". The result is sorted by value, which is why the token is searched for and not read
    // from a fixed position.
    const auto tokens = placement::tokens_of(plain, 6);
    ASSERT_EQ(tokens.size(), 6u);
    EXPECT_TRUE(std::is_sorted(tokens.begin(), tokens.end()));
    EXPECT_NE(std::find(tokens.begin(), tokens.end(), 0x866b65e737ca1401u), tokens.end());

    const auto addressed = placement::tokens_of(id(0, "10.0.0.1:7000"), 3);
    EXPECT_NE(std::find(addressed.begin(), addressed.end(), 0x4ea9704bf5ce2d16u), addressed.end());
    EXPECT_EQ(placement::tokens_of(plain, 0), std::vector<Token>{});
}

TEST(Ring, OrdersNodesByIncarnationThenAddress) {
    EXPECT_TRUE(placement::ring_before(id(1, "z:1"), id(2, "a:1")));
    EXPECT_TRUE(placement::ring_before(id(1, "a:1"), id(1, "a:10")));
    EXPECT_TRUE(placement::ring_before(id(1), id(1, "a:1")));
    // An absent address and an empty one are distinct nodes, and never tie.
    EXPECT_TRUE(placement::ring_before(id(1), id(1, "")));
    EXPECT_FALSE(placement::ring_before(id(1, ""), id(1)));
    EXPECT_FALSE(placement::ring_before(id(1, "a:1"), id(1, "a:1")));

    // The repeated node counts once: five nodes go in, four members come out, and four tokens each
    // make 16.
    const Ring ring = Ring::build({id(2, "a:1"), id(1, "z:1"), id(2, "a:1"), id(1), id(1, "")}, 4);
    EXPECT_EQ(ring.members, (std::vector<NodeId>{id(1), id(1, ""), id(1, "z:1"), id(2, "a:1")}));
    EXPECT_EQ(ring.tokens.size(), 16u);
}

TEST(Ring, ReplicasWalkClockwiseFromTheKeyToken) {
    const NodeId a = id(1), b = id(2), c = id(3);
    const Ring ring = ring_of({{10, a}, {20, b}, {30, a}, {40, c}});
    using Nodes = std::vector<NodeId>;
    // Token 25 goes up to 30 (a) and then 40 (c). Token 45 lies past the last entry and wraps to
    // 10 (a) and 20 (b). Asking for five nodes gives the three there are, because a's second token
    // adds nobody new.
    EXPECT_EQ(ring.replicas(25, 2), (Nodes{a, c}));
    EXPECT_EQ(ring.replicas(45, 2), (Nodes{a, b}));
    EXPECT_EQ(ring.replicas(45, 5), (Nodes{a, b, c}));
    // A key whose token equals a node's token belongs to that node; one higher, at 31, the walk
    // starts at 40 instead.
    EXPECT_EQ(ring.replicas(30, 1), (Nodes{a}));
    EXPECT_EQ(ring.replicas(31, 3), (Nodes{c, a, b}));
    EXPECT_EQ(ring.replicas(30, 0), Nodes{});
    EXPECT_EQ(Ring{}.replicas(30, 3), Nodes{});
    // Equal tokens: a key starts at the first of them.
    const Ring tied = ring_of({{10, a}, {10, b}, {20, c}});
    EXPECT_EQ(tied.replicas(10, 1), (Nodes{a}));
    EXPECT_EQ(tied.replicas(5, 2), (Nodes{a, b}));
}

TEST(Ring, RangesAreTheArcsEndingAtANodesTokens) {
    const NodeId a = id(1), b = id(2);
    const Ring ring = ring_of({{10, a}, {20, b}, {30, b}, {40, a}, {50, b}, {60, a}});
    // With one replica, a keeps the keys that reach 60, 10 or 40 first. The arcs (50, 60] and (60,
    // 10] touch, so they come back as one wrapping range (50, 10], ahead of (30, 40].
    EXPECT_EQ(ring.ranges_of(a, 1), (std::vector<Range>{{50, 10}, {30, 40}}));
    EXPECT_EQ(ring.ranges_of(b, 1), (std::vector<Range>{{10, 30}, {40, 50}}));
    // Two replicas on two members put every key on both nodes. A range with equal ends stands for
    // the whole circle, and it is named by the ring's last token, 60.
    EXPECT_EQ(ring.ranges_of(a, 2), (std::vector<Range>{{60, 60}}));
    EXPECT_EQ(ring.ranges_of(id(9), 2), std::vector<Range>{});

    const Ring one = Ring::build({a}, 8);
    EXPECT_EQ(one.ranges_of(a, 3), (std::vector<Range>{{one.tokens.back(), one.tokens.back()}}));
    EXPECT_EQ(one.ranges_of(b, 3), std::vector<Range>{});
    EXPECT_EQ(Ring{}.ranges_of(a, 3), std::vector<Range>{});

    // A node whose tokens all tie with an earlier node's keeps nothing, and
    // the earlier node keeps the whole circle rather than a range that names it by accident.
    const Ring tied = ring_of({{10, a}, {10, b}});
    EXPECT_EQ(tied.ranges_of(b, 1), std::vector<Range>{});
    EXPECT_EQ(tied.ranges_of(a, 1), (std::vector<Range>{{10, 10}}));
}

TEST(Ring, AgreesWithAPlainWalkOnRandomRings) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 300; ++round) {
        const Ring ring = random_small_ring(rng);
        // Rings have up to five members, so these counts fall below, at and above the member
        // count; with n at 0 no node may keep anything.
        for (std::size_t n = 0; n <= 4; ++n) {
            for (Token t : probes()) {
                ASSERT_EQ(ring.replicas(t, n), model_replicas(ring, t, n)) << "token " << t;
            }
            // Every token lies in the ranges of exactly its replicas.
            for (const auto& node : ring.members) {
                const auto ranges = ring.ranges_of(node, n);
                for (Token t : probes()) {
                    const auto reps = model_replicas(ring, t, n);
                    const bool kept = std::find(reps.begin(), reps.end(), node) != reps.end();
                    ASSERT_EQ(covers(ranges, t), kept) << "token " << t << " n " << n;
                }
            }
        }
    }
}

TEST(Ring, ManyReplicasAgreeWithAPlainWalk) {
    std::mt19937_64 rng(19);
    const Ring ring = Ring::build(random_nodes(rng, 12), 8);
    // The counts sit below, at and far above the twelve members, so most walks must pass over many
    // repeated owners before they finish.
    for (std::size_t n : {9, 11, 12, 40}) {
        std::vector<std::vector<Range>> ranges;
        for (const auto& node : ring.members) ranges.push_back(ring.ranges_of(node, n));
        for (int i = 0; i < 300; ++i) {
            // Two probes in three are random. The rest take a ring token, alternately as it is and
            // one higher, because a range includes its end and excludes its start, and an error of
            // one would show there.
            const Token t = i % 3 ? rng() : ring.tokens[rng() % ring.tokens.size()] + Token(i % 2);
            const auto reps = ring.replicas(t, n);
            ASSERT_EQ(reps, model_replicas(ring, t, n));
            ASSERT_EQ(reps.size(), std::min<std::size_t>(n, 12));
            for (std::size_t m = 0; m < ring.members.size(); ++m) {
                const bool kept = std::find(reps.begin(), reps.end(), ring.members[m]) != reps.end();
                ASSERT_EQ(covers(ranges[m], t), kept);
            }
        }
    }
}

TEST(Ring, RangesOfAllMembersPartitionTheCircle) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20; ++round) {
        const Ring ring = Ring::build(random_nodes(rng, 1 + rng() % 7), 16);
        std::vector<std::vector<Range>> ranges;
        for (const auto& node : ring.members) ranges.push_back(ring.ranges_of(node, 1));
        std::vector<Token> samples = ring.tokens;
        // One past a token is the first key of the next arc; after UINT64_MAX it wraps to 0, which
        // is a valid sample as well.
        for (Token t : ring.tokens) samples.push_back(t + 1);
        for (int i = 0; i < 200; ++i) samples.push_back(rng());
        samples.push_back(0);
        samples.push_back(UINT64_MAX);
        for (Token t : samples) {
            std::size_t holders = 0;
            for (std::size_t m = 0; m < ranges.size(); ++m) {
                if (covers(ranges[m], t)) {
                    ++holders;
                    EXPECT_EQ(ring.replicas(t, 1), std::vector<NodeId>{ring.members[m]});
                }
            }
            // With one replica the ranges may neither overlap nor leave a gap, so two holders or
            // none are both failures.
            EXPECT_EQ(holders, 1u) << "token " << t;
        }
    }
}

TEST(Ring, AddingOrRemovingANodeEqualsBuildingAnew) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 30; ++round) {
        auto nodes = random_nodes(rng, 1 + rng() % 8);
        const NodeId extra = random_nodes(rng, 1).front();
        const Ring ring = Ring::build(nodes, 32);

        auto plus = nodes;
        plus.push_back(extra);
        const Ring added = ring.applied(extra, 32);
        EXPECT_EQ(added, Ring::build(plus, 32));
        // The same call toggles a node: it adds one that is absent and removes one that is a
        // member. Applying it twice must give back an equal ring, with the same order of tokens
        // and owners.
        EXPECT_EQ(added.applied(extra, 32), ring);

        const NodeId gone = nodes[rng() % nodes.size()];
        auto minus = nodes;
        minus.erase(std::find(minus.begin(), minus.end(), gone));
        // When the round drew a single node, this compares the emptied ring with one built from no
        // nodes.
        EXPECT_EQ(ring.applied(gone, 32), Ring::build(minus, 32));

        // The order of the given nodes does not matter.
        std::shuffle(nodes.begin(), nodes.end(), rng);
        EXPECT_EQ(Ring::build(nodes, 32), ring);
    }
}

TEST(Ring, AddingANodeWhoseTokensTieWithMembers) {
    // An address of "None" gives the same tokens as no address at all.
    const NodeId absent = id(5), named = id(5, "None"), before = id(4, "None");
    // The new node sorts between the two members, so the owner index of the last one has to move
    // from 1 to 2. Its tokens all tie with that member's, and the tied entries must still come out
    // in the order a fresh build gives them.
    const Ring ring = Ring::build({before, named}, 8);
    EXPECT_EQ(ring.applied(absent, 8), Ring::build({before, named, absent}, 8));
    // The two directions differ: here the added node sorts after the member it ties with, and in
    // the next check before it.
    EXPECT_EQ(Ring::build({absent}, 8).applied(named, 8), Ring::build({absent, named}, 8));
    EXPECT_EQ(Ring::build({named}, 8).applied(absent, 8), Ring::build({absent, named}, 8));
}

TEST(Ring, RemovingANodeBuiltWithAnotherCountDropsAllItsTokens) {
    const NodeId a = id(1), b = id(2);
    const Ring ring = Ring::build({a, b}, 16);
    // Working out b's tokens again for a count of 4 would name only 4 of its 16, and the others
    // would be left with an owner that is gone.
    EXPECT_EQ(ring.applied(b, 4), Ring::build({a}, 16));
}

TEST(Ring, ChainChangesOneNodeAtATime) {
    std::mt19937_64 rng(5);
    const auto nodes = random_nodes(rng, 4);
    auto sorted = nodes;
    std::sort(sorted.begin(), sorted.end(), placement::RingOrder{});
    // The names follow ring order, because the chain takes nodes in that order and the expected
    // steps below depend on it.
    const NodeId &a = sorted[0], &b = sorted[1], &c = sorted[2], &d = sorted[3];

    const Ring from = Ring::build({a, b}, 16), to = Ring::build({b, c, d}, 16);
    // Additions come first and removals last: c joins, d joins, then a leaves. The starting ring
    // is not among the steps, and the last step is the target itself.
    const auto steps = placement::chain(from, to, 16);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0], Ring::build({a, b, c}, 16));
    EXPECT_EQ(steps[1], Ring::build({a, b, c, d}, 16));
    EXPECT_EQ(steps[2], to);

    EXPECT_TRUE(placement::chain(from, from, 16).empty());
    EXPECT_TRUE(placement::chain(Ring{}, Ring{}, 16).empty());
    const Ring more = from.applied(c, 16);
    EXPECT_EQ(placement::chain(from, more, 16), std::vector<Ring>{more});
    const auto emptied = placement::chain(from, Ring{}, 16);
    ASSERT_EQ(emptied.size(), 2u);
    // Removals follow ring order too, so a leaves before b.
    EXPECT_EQ(emptied[0], Ring::build({b}, 16));
    EXPECT_EQ(emptied[1], Ring{});
}

TEST(Ring, ChainMatchesToggleByToggleOnRandomRings) {
    std::mt19937_64 rng(13);
    for (int round = 0; round < 20; ++round) {
        const auto pool = random_nodes(rng, 6);
        std::vector<NodeId> x, y;
        for (const auto& n : pool) {
            if (rng() % 2) x.push_back(n);
            if (rng() % 2) y.push_back(n);
        }
        const Ring from = Ring::build(x, 8), to = Ring::build(y, 8);
        const auto steps = placement::chain(from, to, 8);
        Ring prev = from;
        for (const auto& next : steps) {
            std::vector<NodeId> diff;
            // This algorithm needs both inputs sorted by the comparator it is given, which holds
            // because members are kept in ring order. Exactly one difference means that a single
            // node joined or left.
            std::set_symmetric_difference(prev.members.begin(), prev.members.end(), next.members.begin(),
                                          next.members.end(), std::back_inserter(diff),
                                          placement::RingOrder{});
            ASSERT_EQ(diff.size(), 1u);
            EXPECT_EQ(next, Ring::build(next.members, 8));
            prev = next;
        }
        // Equal draws give no steps, and calling back() on an empty vector is undefined.
        if (!steps.empty()) {
            EXPECT_EQ(steps.back(), to);
        }
        EXPECT_EQ(steps.empty(), from.members == to.members);
    }
}

TEST(Ring, PinnedKeys) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {"@h:80/k", "h:80"},
        {"@h:80/", "h:80"},
        {"@a:b:80/k", "a:b:80"},
        {"@[::1]:7000/x", "[::1]:7000"},
        {"@h:80/k/@x:1/y", "h:80"},
        {"@10.0.0.1:7000/a:b", "10.0.0.1:7000"},
        {"@:80/k", std::nullopt},
        {"@h:/k", std::nullopt},
        {"@h:8a/k", std::nullopt},
        {"@h:-1/k", std::nullopt},
        {"@h/k", std::nullopt},
        {"@h:80", std::nullopt},
        {"@/k", std::nullopt},
        {"@", std::nullopt},
        {"h:80/k", std::nullopt},
        {"", std::nullopt},
    };
    // A pin runs from the leading "@" to the first slash, so a later "@x:1/" belongs to the key.
    // The port follows the last colon before that slash, which lets a host contain colons, as in
    // "a:b:80". An empty host, a port that is empty or not all digits, or a missing slash means no
    // pin, while an empty key after the slash is fine.
    for (const auto& [key, address] : table) {
        const auto got = placement::pinned(key);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, address) << key;
    }
    EXPECT_EQ(placement::pin("h:80", "k"), "@h:80/k");
    EXPECT_EQ(placement::pin("h:80", ""), "@h:80/");
    for (std::string address : {"h:80", "[::1]:7000", "a:b:1"}) {
        EXPECT_EQ(placement::pinned(placement::pin(address, "x/y")), address);
    }
}
