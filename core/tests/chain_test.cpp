/*
 * Checks a bounded list of links, oldest first, from which a closed loop is reported as text.
 * Chain::of builds one from a vector and Chain::then adds a link at the end; both drop the oldest
 * links past the limit of 16. Chain::closed finds the link that matches a target and spells the
 * path from it back to the target. The last test covers the outcome variant, whose Cycle
 * alternative carries such a path.
 */
#include "tavox/core/chain.hpp"

#include <gtest/gtest.h>

#include "tavox/core/outcome.hpp"

using tavox::core::chain::Chain;
using tavox::core::chain::Link;
using tavox::core::outcome::Outcome;

namespace {

// Links "A/1" .. "A/n" with holds 1 .. n.
std::vector<Link> numbered(int from, int to) {
    // When from is greater than to the result is empty, which the cases with n = 0 and first = 1
    // rely on.
    std::vector<Link> out;
    for (int i = from; i <= to; ++i) out.push_back(Link{"A", std::to_string(i), std::uint64_t(i)});
    return out;
}

std::vector<Link> links(const Chain& c) { return {c.links().begin(), c.links().end()}; }

}  // namespace

TEST(Chain, Of) {
    struct Case {
        int n;
        int first;  // the oldest link kept
    } cases[] = {{0, 1}, {3, 1}, {16, 1}, {17, 2}, {20, 5}, {1000, 985}};
    // With n = 20 and room for 16, the oldest link kept is 20 - 16 + 1 = 5.
    for (auto c : cases) {
        auto chain = Chain::of(numbered(1, c.n));
        EXPECT_EQ(links(chain), numbered(c.first, c.n)) << c.n;
    }
}

TEST(Chain, Then) {
    struct Case {
        int n;
        int first;
    } cases[] = {{0, 1}, {1, 1}, {15, 1}, {16, 2}};
    for (auto c : cases) {
        auto before = Chain::of(numbered(1, c.n));
        // At n = 16 the chain is full, so the new link pushes out A/1 and leaves 2 to 16 before
        // it.
        auto after = Chain::then(before, Link{"B", "new", 99});
        auto want = numbered(c.first, c.n);
        want.push_back(Link{"B", "new", 99});
        EXPECT_EQ(links(after), want) << c.n;
        EXPECT_EQ(links(before), numbered(1, c.n)) << "the given chain is unchanged";
    }
    // Stepping on forever never passes the bound.
    Chain c;
    for (int i = 0; i < 40; ++i) c = Chain::then(c, Link{"A", std::to_string(i), 0});
    EXPECT_EQ(c.size(), Chain::limit);
    // Keys run from 0 to 39, and the last 16 of them begin at 24.
    EXPECT_EQ(c.links().front().key, "24");
}

TEST(Chain, Closed) {
    auto abc = Chain::of({{"A", "1", 7}, {"B", "2", 9}, {"C", "3", 4}});
    struct Case {
        const char* what;
        Chain chain;
        const char* actor;
        const char* key;
        std::optional<std::uint64_t> hold;
        std::optional<std::string> want;
    };
    // A match needs actor, key and hold together, and a missing hold matches nothing. The target
    // is appended after the newest link, so a match on the newest yields C/3 -> C/3. Of two equal
    // matches the older wins, which gives the longer path.
    const Case cases[] = {
        {"from the oldest", abc, "A", "1", 7, "A/1 -> B/2 -> C/3 -> A/1"},
        {"from the middle", abc, "B", "2", 9, "B/2 -> C/3 -> B/2"},
        {"the newest", abc, "C", "3", 4, "C/3 -> C/3"},
        {"no waiting run", abc, "A", "1", std::nullopt, std::nullopt},
        {"another run of the same key", abc, "A", "1", 8, std::nullopt},
        {"another actor with the same key and hold", abc, "Z", "1", 7, std::nullopt},
        {"a key not in the chain", abc, "D", "4", 7, std::nullopt},
        {"empty chain", Chain{}, "A", "1", 7, std::nullopt},
        {"only the target itself", Chain::of({{"A", "1", 3}}), "A", "1", 3, "A/1 -> A/1"},
        {"twice with the same hold: from the older",
         Chain::of({{"A", "1", 5}, {"B", "2", 1}, {"A", "1", 5}, {"C", "3", 2}}), "A", "1", 5,
         "A/1 -> B/2 -> A/1 -> C/3 -> A/1"},
        {"texts as they are", Chain::of({{"m:Counter", "a b/c", 0}, {"", "", 1}}), "m:Counter", "a b/c", 0,
         "m:Counter/a b/c -> / -> m:Counter/a b/c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Chain::closed(c.chain, c.actor, c.key, c.hold), c.want) << c.what;
    }
}

TEST(Outcome, ConstructorsAndNames) {
    EXPECT_EQ(Outcome::full("", ""), Outcome(tavox::core::outcome::Full{"", ""}));
    EXPECT_EQ(Outcome::missing("m:A", "k"), Outcome(tavox::core::outcome::Missing{"m:A", "k"}));
    EXPECT_EQ(Outcome::unreached("m:A", "k"), Outcome(tavox::core::outcome::Unreached{"m:A", "k"}));
    // The fields are equal here, so the alternative itself has to count in the comparison.
    EXPECT_NE(Outcome::missing("m:A", "k"), Outcome::unreached("m:A", "k"));

    using namespace tavox::core::outcome;
    const std::pair<Outcome, const char*> cases[] = {
        {Value{{1}}, "Value"},         {Failed{"a", "k", "E", "m"}, "Failed"}, {Missing{}, "Missing"},
        {Full{}, "Full"},              {Unreached{}, "Unreached"},             {Unknown{}, "Unknown"},
        {TooLarge{"big"}, "TooLarge"}, {Cycle{"A/1 -> A/1"}, "Cycle"},
    };
    // The table follows the order of the variant's alternatives, so moving one there makes index()
    // disagree here.
    std::size_t index = 0;
    for (const auto& [outcome, name] : cases) {
        EXPECT_EQ(outcome.name(), name);
        EXPECT_EQ(outcome.index(), index++);
    }
}
