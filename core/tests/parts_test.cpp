#include "tavox/core/replication/parts.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace parts = tavox::core::replication::parts;
using parts::Pages;
using parts::Piece;
using tavox::core::bytes::Bytes;

namespace {

Bytes filled(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(seed + i * 7);
    return b;
}

std::uint64_t cost(const parts::Part& part) {
    std::uint64_t total = 0;
    for (const auto& p : part) total += p.name.size() + 16 + (p.end - p.start);
    return total;
}

Pages rejoin(const std::vector<Pages>& split) {
    Pages into;
    for (auto part : split) parts::append(into, std::move(part));
    return into;
}

struct Copy {
    std::string key;
    Pages pages;
};

// A copy whose cost is exactly `total` bytes (at least 1,057).
Copy costing(std::uint64_t total, std::string key) {
    const std::uint64_t page = total - 1040 - key.size() - 16 - 1;
    return Copy{std::move(key), Pages{{"p", filled(page)}}};
}

}  // namespace

TEST(Parts, EmptyStateStillTravelsAsOneMessage) {
    EXPECT_EQ(parts::plan({}, 100), parts::Plan(1));
    auto split = parts::split({}, 100);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_TRUE(split[0].empty());
}

TEST(Parts, EmptyPageGetsOneEmptyPiece) {
    auto plan = parts::plan(parts::sizes({{"page", {}}}), 100);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0], (parts::Part{{"page", 0, 0}}));
    EXPECT_EQ(cost(plan[0]), 4u + 16);
    EXPECT_EQ(parts::cut({{"page", {}}}, plan[0]), (Pages{{"page", {}}}));
}

TEST(Parts, PlansFillEachPartAndSplitPagesAcrossParts) {
    struct Case {
        parts::Sizes sizes;
        std::uint64_t limit;
        parts::Plan plan;
    };
    const std::vector<Case> cases = {
        // A long page fills each part to the limit before it continues.
        {{{"a", 300}},
         100,
         {{{"a", 0, 83}}, {{"a", 83, 166}}, {{"a", 166, 249}}, {{"a", 249, 300}}}},
        // The second page starts in the room the first one left.
        {{{"a", 50}, {"b", 50}}, 100, {{{"a", 0, 50}, {"b", 0, 16}}, {{"b", 16, 50}}}},
        // Exactly one byte of room left: the next page takes it.
        {{{"a", 65}, {"b", 2}}, 100, {{{"a", 0, 65}, {"b", 0, 1}}, {{"b", 1, 2}}}},
        {{{"a", 66}, {"b", 2}}, 100, {{{"a", 0, 66}}, {{"b", 0, 2}}}},
        // No room for a byte, but an empty page still fits.
        {{{"a", 66}, {"b", 0}}, 100, {{{"a", 0, 66}, {"b", 0, 0}}}},
        {{{"a", 67}, {"b", 0}}, 100, {{{"a", 0, 67}}, {{"b", 0, 0}}}},
        // A name that leaves no room for data: whole page alone, in the open
        // part while it is empty, and the next page opens a new part.
        {{{"long-name", 40}, {"b", 3}}, 20, {{{"long-name", 0, 40}}, {{"b", 0, 3}}}},
        {{{"b", 1}, {"long-name", 40}, {"c", 0}},
         20,
         {{{"b", 0, 1}}, {{"long-name", 0, 40}}, {{"c", 0, 0}}}},
        // Limits below a piece header never stall the plan.
        {{{"a", 3}, {"b", 0}}, 0, {{{"a", 0, 3}}, {{"b", 0, 0}}}},
        {{{"a", 2}}, 17, {{{"a", 0, 2}}}},
        {{{"a", 2}}, 18, {{{"a", 0, 1}}, {{"a", 1, 2}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parts::plan(c.sizes, c.limit), c.plan) << "limit " << c.limit;
    }
}

TEST(Parts, CutSkipsPiecesThatDoNotFitTheirPage) {
    const Pages pages{{"a", filled(10)}, {"b", filled(5, 1)}};
    const parts::Part part{{"missing", 0, 1}, {"b", 2, 6}, {"a", 4, 2}, {"a", 3, 10}, {"b", 1, 3}};
    const Pages cut = parts::cut(pages, part);
    EXPECT_EQ(cut, (Pages{{"a", Bytes(pages.at("a").begin() + 3, pages.at("a").end())},
                          {"b", Bytes(pages.at("b").begin() + 1, pages.at("b").begin() + 3)}}));
}

TEST(Parts, AppendJoinsPartsInOrder) {
    Pages into{{"a", {1, 2}}};
    parts::append(into, Pages{{"a", {3}}, {"b", {}}});
    parts::append(into, Pages{{"b", {4}}, {"c", {5}}});
    EXPECT_EQ(into, (Pages{{"a", {1, 2, 3}}, {"b", {4}}, {"c", {5}}}));
}

TEST(Parts, SplitAndAppendRoundTripRandomStates) {
    std::mt19937_64 rng(20261214);
    for (int round = 0; round < 400; ++round) {
        Pages pages;
        const int count = int(rng() % 6);
        for (int i = 0; i < count; ++i) {
            std::string name(1 + rng() % 6, 'a');
            for (auto& ch : name) ch = char('a' + rng() % 26);
            pages[name] = filled(rng() % 4 == 0 ? 0 : rng() % 400, std::uint8_t(rng()));
        }
        const std::uint64_t limit = rng() % 3 == 0 ? rng() % 30 : 20 + rng() % 300;

        const auto plan = parts::plan(parts::sizes(pages), limit);
        const auto split = parts::split(pages, limit);
        ASSERT_EQ(split.size(), plan.size());
        ASSERT_EQ(rejoin(split), pages) << "limit " << limit;

        for (std::size_t i = 0; i < plan.size(); ++i) {
            const auto& part = plan[i];
            ASSERT_TRUE(i == 0 || !part.empty());
            // A page that leaves room for data never overfills a part.
            bool oversized = false;
            for (const auto& p : part) oversized |= p.name.size() + 16 + (p.end > p.start) > limit;
            if (!oversized) {
                EXPECT_LE(cost(part), limit);
            } else {
                EXPECT_EQ(part.size(), 1u);
            }
            // A page never has two pieces in one part.
            for (std::size_t j = 1; j < part.size(); ++j) EXPECT_LT(part[j - 1].name, part[j].name);
            // A page continues in a new part only once the part is full.
            if (i + 1 < plan.size() && !part.empty() && !oversized &&
                plan[i + 1].front().name == part.back().name) {
                EXPECT_EQ(cost(part), limit);
            }
        }
    }
}

TEST(Parts, PackedGroupsCopiesWithinTheLimit) {
    auto keys = [](const std::vector<std::vector<Copy>>& groups) {
        std::vector<std::vector<std::string>> out;
        for (const auto& g : groups) {
            out.emplace_back();
            for (const auto& c : g) out.back().push_back(c.key);
        }
        return out;
    };
    using Keys = std::vector<std::vector<std::string>>;

    EXPECT_EQ(parts::cost(costing(1100, "k")), 1100u);
    EXPECT_EQ(keys(parts::packed(std::vector<Copy>{}, 3000)), (Keys{{}}));
    EXPECT_EQ(keys(parts::packed(std::vector<Copy>{costing(1100, "a"), costing(1100, "b"),
                                                   costing(5000, "c")},
                                 3000)),
              (Keys{{"a", "b"}, {"c"}}));
    // A group takes entries up to exactly the limit, and an oversized entry travels alone.
    EXPECT_EQ(keys(parts::packed(std::vector<Copy>{costing(1500, "a"), costing(1500, "b"),
                                                   costing(1500, "c"), costing(5000, "d"),
                                                   costing(1100, "e")},
                                 3000)),
              (Keys{{"a", "b"}, {"c"}, {"d"}, {"e"}}));
    EXPECT_EQ(keys(parts::packed(std::vector<Copy>{costing(1100, "a"), costing(1100, "b")}, 0)),
              (Keys{{"a"}, {"b"}}));
}
