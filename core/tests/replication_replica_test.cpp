#include "tavox/core/replication/replica.hpp"

#include <gtest/gtest.h>

#include "tavox/core/replication/parts.hpp"

#include <limits>

namespace msg = tavox::core::replication::messages;
using tavox::core::bytes::Bytes;
using tavox::core::node::NodeId;
using tavox::core::replication::replica::Arriving;
using tavox::core::replication::replica::Replica;
using namespace msg;

namespace {

NodeId id(std::optional<std::string> address, std::uint8_t fill) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(fill);
    return n;
}

const NodeId self = id("r:1", 9);
const NodeId owner = id("o:1", 5);

Epoch ep(std::uint64_t round, const NodeId& n = owner) { return {round, n}; }
Stamp st(std::uint64_t round, std::uint64_t version, const NodeId& n = owner) { return {{round, n}, version}; }
Bytes b(std::size_t n, std::uint8_t fill = 1) { return Bytes(n, fill); }

std::optional<Reply> send(Replica& r, Request q, bool receiving = false) {
    NodeId from = sender_of(q);
    return r.receive(q, receiving, from);
}

Accept whole(Stamp s, PageMap pages, std::uint32_t part = 0, bool final = true) {
    return Accept{"a", "k", s, std::nullopt, part, final, std::move(pages), {}};
}

// A whole write cut into parts within the replica's budget, as an owner sends it.
std::optional<Reply> write(Replica& r, std::string key, Stamp s, const PageMap& pages) {
    auto split = tavox::core::replication::parts::split(pages, r.budget());
    std::optional<Reply> reply;
    for (std::size_t i = 0; i < split.size(); ++i)
        reply = send(r, Accept{"a", key, s, std::nullopt, std::uint32_t(i), i + 1 == split.size(), split[i], {}});
    return reply;
}

// The reply as a T; when it is none or another, the test fails and an empty T stands in.
template <class T>
T as(const std::optional<Reply>& r) {
    [&] {
        ASSERT_TRUE(r.has_value()) << "no reply";
        ASSERT_TRUE(std::holds_alternative<T>(*r)) << "the reply " << kind_of(*r);
    }();
    if (::testing::Test::HasFatalFailure()) return T{};
    return std::get<T>(*r);
}

}  // namespace

TEST(Replica, PrepareOrder) {
    Replica r(self, 1000);
    auto p = as<Promise>(send(r, Prepare{"a", "k", ep(3)}));
    EXPECT_EQ(p.replica, self);
    EXPECT_FALSE(p.accepted);
    EXPECT_TRUE(p.sizes.empty() && p.pages.empty());
    // Same round and incarnation, another address: the same epoch in this order.
    NodeId moved = id("elsewhere:2", 5);
    EXPECT_EQ(as<Rejected>(send(r, Prepare{"a", "k", ep(3, moved)})).promised, ep(3));
    // Higher round, lower incarnation: promised. Same round, higher incarnation: promised.
    as<Promise>(send(r, Prepare{"a", "k", ep(4, id("o:2", 1))}));
    as<Promise>(send(r, Prepare{"a", "k", ep(4, id("o:3", 2))}));
    EXPECT_EQ(r.promised("a", "k"), ep(4, id("o:3", 2)));
}

TEST(Replica, PromiseCarriesPagesWithinBudget) {
    for (auto [b_len, carried] : {std::pair{16u, true}, std::pair{17u, false}}) {
        Replica r(self, 100);
        as<Accepted>(write(r, "k", st(1, 1), {{"a", b(50)}, {"b", b(b_len)}}));
        auto p = as<Promise>(send(r, Prepare{"a", "k", ep(2)}));
        EXPECT_EQ(p.sizes, (Sizes{{"a", 50}, {"b", b_len}}));
        EXPECT_EQ(p.pages.size(), carried ? 2u : 0u) << b_len;
        EXPECT_EQ(p.accepted, st(1, 1));
    }
}

TEST(Replica, AcceptAgainstPromise) {
    Replica r(self, 1000);
    send(r, Prepare{"a", "k", ep(5)});
    // A staged write survives a rejected part.
    EXPECT_FALSE(send(r, whole(st(5, 1), {{"x", b(1)}}, 0, false)));
    EXPECT_EQ(as<Rejected>(send(r, whole(st(4, 1), {}))).promised, ep(5));
    EXPECT_EQ(as<Accepted>(send(r, whole(st(5, 1), {{"y", b(1)}}, 1, true))).stamp, st(5, 1));
    EXPECT_EQ(r.entry("a", "k")->pages, (PageMap{{"x", b(1)}, {"y", b(1)}}));
    // A higher epoch is taken and raises the promise.
    as<Accepted>(send(r, whole(st(6, 1), {})));
    EXPECT_EQ(r.promised("a", "k"), ep(6));
}

TEST(Replica, ChangingWrites) {
    Replica r(self, 1000);
    // A base the entry lacks: NeedFull, with the promise raised.
    Accept delta{"a", "k", st(2, 2), st(2, 1), 0, true, {{"x", b(1, 2)}}, {"y", "z"}};
    EXPECT_EQ(as<NeedFull>(send(r, delta)).stamp, st(2, 2));
    EXPECT_EQ(r.promised("a", "k"), ep(2));

    as<Accepted>(send(r, whole(st(2, 1), {{"x", b(1)}, {"y", b(1)}, {"w", b(1)}})));
    as<Accepted>(send(r, delta));
    EXPECT_EQ(r.entry("a", "k")->pages, (PageMap{{"w", b(1)}, {"x", b(1, 2)}}));
    // A whole write ignores its dropped names.
    Accept full = whole(st(2, 3), {{"q", b(1)}});
    full.dropped = {"q"};
    as<Accepted>(send(r, full));
    EXPECT_EQ(r.entry("a", "k")->pages, (PageMap{{"q", b(1)}}));
}

TEST(Replica, PartsInOrder) {
    Replica r(self, 1000);
    EXPECT_FALSE(send(r, whole(st(1, 1), {{"a", b(1)}}, 0, false)));
    EXPECT_FALSE(send(r, whole(st(1, 1), {{"a", b(1)}}, 1, false)));
    as<Accepted>(send(r, whole(st(1, 1), {{"a", b(1)}}, 2, true)));
    EXPECT_EQ(r.entry("a", "k")->pages.at("a"), b(3));
    // 0 then 2: no replies, the staged write is gone, so 1 gets none either.
    EXPECT_FALSE(send(r, whole(st(1, 2), {}, 0, false)));
    EXPECT_FALSE(send(r, whole(st(1, 2), {}, 2, false)));
    EXPECT_FALSE(send(r, whole(st(1, 2), {}, 1, true)));
    EXPECT_EQ(r.accepted("a", "k"), st(1, 1));
}

TEST(Replica, TombstonesAndBurial) {
    Replica r(self, 1000);
    as<Accepted>(send(r, whole(st(1, 1), {{"a", b(1)}})));
    as<Accepted>(send(r, whole(st(1, 2), tombstone())));
    auto t = r.tombstones();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].stamp, st(1, 2));
    EXPECT_TRUE(r.tombstones().empty());
    EXPECT_EQ(r.deleted("a", "k"), st(1, 2));
    ASSERT_EQ(r.kept().size(), 1u);
    EXPECT_TRUE(r.kept()[0].deleted);
    r.purge("a", "k", st(1, 3));
    EXPECT_TRUE(r.entry("a", "k"));
    r.purge("a", "k", st(1, 2));
    EXPECT_FALSE(r.entry("a", "k"));

    // Bury: a later stamp lays the tombstone; the same stamp changes nothing; an unknown key stays unknown.
    as<Accepted>(send(r, whole(st(2, 1), {{"a", b(1)}})));
    NodeId burier = id("b:1", 3);
    EXPECT_EQ(as<Buried>(send(r, Bury{"a", "k", st(3, 1, burier), burier})).replica, self);
    EXPECT_EQ(r.deleted("a", "k"), st(3, 1, burier));
    EXPECT_EQ(r.promised("a", "k"), ep(3, burier));
    EXPECT_EQ(r.tombstones().size(), 1u);
    as<Buried>(send(r, Bury{"a", "k", st(3, 1, burier), burier}));
    EXPECT_TRUE(r.tombstones().empty());
    as<Buried>(send(r, Bury{"a", "other", st(3, 1, burier), burier}));
    EXPECT_FALSE(r.entry("a", "other"));
    // A state is not purged.
    as<Accepted>(send(r, whole(st(4, 1), {{"a", b(1)}})));
    r.purge("a", "k", st(4, 1));
    EXPECT_TRUE(r.entry("a", "k"));
}

// A replica that forgot a buried key takes no prepare or write for a key of
// its type at or below the rounds it forgot: a replica stalled through the
// burial may still hold the tombstone, which a write of a lower round made
// after the burial would lose to. Another type starts from nothing.
TEST(Replica, RoundsAfterABurialComeAfterTheForgottenOnes) {
    Replica r(self, 1000);
    as<Accepted>(send(r, whole(st(1, 1), {{"a", b(1)}})));
    as<Promise>(send(r, Prepare{"a", "k", ep(7)}));
    as<Accepted>(send(r, whole(st(7, 2), tombstone())));
    as<Promise>(send(r, Prepare{"a", "k", ep(9)}));
    r.purge("a", "k", st(7, 2));
    ASSERT_FALSE(r.entry("a", "k"));
    const NodeId other = id("o:2", 1);
    EXPECT_EQ(as<Rejected>(send(r, Prepare{"a", "k", ep(2, other)})).promised, ep(9));
    EXPECT_EQ(as<Rejected>(send(r, whole(st(3, 1, other), {{"a", b(1)}}))).promised, ep(9));
    EXPECT_EQ(as<Rejected>(send(r, Prepare{"a", "fresh", ep(9)})).promised, ep(9));
    as<Promise>(send(r, Prepare{"a", "k", ep(10, other)}));
    as<Accepted>(send(r, whole(st(10, 1, other), {{"a", b(1)}})));
    as<Promise>(send(r, Prepare{"b", "k", ep(1)}));
}

// A node that lost a key from its ring before its deletion reached it hands
// its older copy over, maybe only after a cut ended and the deletion was
// buried here: the copy must not bring the key back. A later copy is taken,
// and the oldest graves give way once their keys' text passes the budget.
TEST(Replica, ACopyNoNewerThanABuriedDeletionIsNotTaken) {
    Replica r(self, 1000);
    as<Accepted>(send(r, whole(st(4, 5), tombstone())));
    r.purge("a", "k", st(4, 5));
    ASSERT_FALSE(r.entry("a", "k"));
    for (const auto& stale : {st(4, 4), st(4, 5), st(2, 9)}) {
        r.install("a", Copy{"k", stale, ep(4), {{"v", b(1)}}, 0, true});
        EXPECT_FALSE(r.entry("a", "k")) << stale.epoch.round << "/" << stale.version;
    }
    r.install("a", Copy{"k", std::nullopt, ep(4), {}, 0, true});
    EXPECT_FALSE(r.entry("a", "k")) << "a promise alone";
    // A prepare after the burial makes an entry without a state: still no older copy.
    as<Promise>(send(r, Prepare{"a", "k", ep(5)}));
    r.install("a", Copy{"k", st(4, 4), ep(4), {{"v", b(1)}}, 0, true});
    EXPECT_FALSE(r.accepted("a", "k"));
    r.install("a", Copy{"k", st(5, 1), ep(5), {{"v", b(2)}}, 0, true});
    EXPECT_EQ(r.accepted("a", "k"), st(5, 1));
    // Another key of the type, or the same key of another type, is no grave's.
    r.install("a", Copy{"j", st(1, 1), ep(1), {{"v", b(1)}}, 0, true});
    r.install("b", Copy{"k", st(1, 1), ep(1), {{"v", b(1)}}, 0, true});
    EXPECT_TRUE(r.accepted("a", "j") && r.accepted("b", "k"));

    // Within a budget of 1000 bytes, each grave of a one-letter key costing
    // 66, fifteen fit: the first of sixteen gives way.
    Replica small(self, 1000);
    for (int i = 0; i < 16; ++i) {
        const std::string key(1, char('a' + i));
        as<Accepted>(send(small, Accept{"a", key, st(3, 1), std::nullopt, 0, true, tombstone(), {}}));
        small.purge("a", key, st(3, 1));
    }
    small.install("a", Copy{"a", st(2, 1), ep(2), {{"v", b(1)}}, 0, true});
    small.install("a", Copy{"b", st(2, 1), ep(2), {{"v", b(1)}}, 0, true});
    EXPECT_TRUE(small.accepted("a", "a")) << "the oldest grave gave way";
    EXPECT_FALSE(small.accepted("a", "b"));

    // A key buried twice keeps its later grave when its first one gives way
    // (sixteen entries: the first, of the earlier burial, goes).
    Replica twice(self, 1000);
    auto bury = [&](const std::string& key, Stamp s) {
        as<Accepted>(send(twice, Accept{"a", key, s, std::nullopt, 0, true, tombstone(), {}}));
        twice.purge("a", key, s);
    };
    bury("k", st(3, 1));
    bury("k", st(5, 1));
    for (int i = 0; i < 14; ++i) bury(std::string(1, char('a' + i)), st(5, 1));
    twice.install("a", Copy{"k", st(4, 1), ep(4), {{"v", b(1)}}, 0, true});
    EXPECT_FALSE(twice.accepted("a", "k"));
}

TEST(Replica, FetchPagesPlans) {
    Replica r(self, 100);
    as<Accepted>(write(r, "k", st(1, 1), {{"a", b(150)}}));
    auto p0 = as<Pages>(send(r, FetchPages{"a", "k", ep(1), {"a", "missing"}, 0}));
    EXPECT_FALSE(p0.final);
    EXPECT_EQ(p0.pages.at("a").size(), 83u);
    auto p1 = as<Pages>(send(r, FetchPages{"a", "k", ep(1), {"a"}, 1}));
    EXPECT_TRUE(p1.final);
    EXPECT_EQ(p1.pages.at("a").size(), 67u);
    auto p5 = as<Pages>(send(r, FetchPages{"a", "k", ep(1), {"a"}, 5}));
    EXPECT_TRUE(p5.final && p5.pages.empty());
    auto unknown = as<Pages>(send(r, FetchPages{"a", "new", ep(1), {"a"}, 0}));
    EXPECT_TRUE(unknown.final && unknown.pages.empty() && !unknown.accepted);
    // A read creates no entry, however many keys a peer asks about.
    EXPECT_FALSE(r.entry("a", "new"));
    EXPECT_EQ(r.kept().size(), 1u);
}

TEST(Replica, StagedWritesGrowOnlyByHonestParts) {
    Replica r(self, 100);
    // A part costs its page names and bytes plus the piece overhead a page: 1 + 16 + 83 fills the budget.
    EXPECT_FALSE(send(r, whole(st(1, 1), {{"a", b(83)}}, 0, false)));
    EXPECT_TRUE(r.entry("a", "k")->staged);
    // One byte more is no part of an honest write: the staged write goes.
    EXPECT_FALSE(send(r, whole(st(1, 1), {{"a", b(84)}}, 1, false)));
    EXPECT_FALSE(r.entry("a", "k")->staged);
    EXPECT_FALSE(send(r, whole(st(1, 1), {}, 2, true)));
    EXPECT_FALSE(r.accepted("a", "k"));

    // Dropped names count from the final part only.
    as<Accepted>(send(r, whole(st(1, 2), {{"x", b(1)}, {"y", b(1)}, {"z", b(1)}})));
    Accept first{"a", "k", st(1, 3), st(1, 2), 0, false, {}, {"x"}};
    Accept last{"a", "k", st(1, 3), st(1, 2), 1, true, {}, {"y"}};
    EXPECT_FALSE(send(r, first));
    EXPECT_TRUE(r.entry("a", "k")->staged->dropped.empty());
    as<Accepted>(send(r, last));
    EXPECT_EQ(r.entry("a", "k")->pages, (PageMap{{"x", b(1)}, {"z", b(1)}}));
}

TEST(Replica, StagedWritesEndAtTheMostPartsAStateTakes) {
    using tavox::core::replication::parts::part_limit;
    Replica r(self, 100);
    for (std::uint32_t part = 0; part < part_limit; ++part)
        EXPECT_FALSE(send(r, whole(st(1, 1), {{"a", b(1)}}, part, false)));
    ASSERT_TRUE(r.entry("a", "k")->staged);
    EXPECT_EQ(r.entry("a", "k")->staged->pages.at("a").size(), part_limit);
    // No state an owner writes takes another part: the staged write goes.
    EXPECT_FALSE(send(r, whole(st(1, 1), {{"a", b(1)}}, part_limit, true)));
    EXPECT_FALSE(r.entry("a", "k")->staged);
    EXPECT_FALSE(r.accepted("a", "k"));

    // A handoff copy likewise: its part past the last a state takes is a loss.
    Arriving in;
    for (std::uint32_t part = 0; part <= part_limit; ++part) {
        Copy copy{"big", st(1, 1), std::nullopt, {{"a", b(1)}}, part, part == part_limit};
        EXPECT_TRUE(in.take("a", 1, part, {copy}, r).empty());
    }
    EXPECT_TRUE(in.lost);
    EXPECT_FALSE(in.partial);
    EXPECT_FALSE(r.entry("a", "big"));
}

TEST(Replica, DropsForgedAndTopRequests) {
    Replica r(self, 1000);
    NodeId mallory = id("m:1", 7);
    EXPECT_FALSE(r.receive(Prepare{"a", "k", ep(1)}, false, mallory));
    EXPECT_FALSE(r.receive(whole(st(1, 1), {}), false, mallory));
    EXPECT_FALSE(r.receive(FetchPages{"a", "k", ep(1), {}, 0}, false, mallory));
    EXPECT_FALSE(r.receive(Bury{"a", "k", st(1, 1), owner}, false, mallory));
    EXPECT_FALSE(r.entry("a", "k"));

    // The lowest round no owner takes from a reply: a promise of it would
    // lock the key, since no owner could outbid it.
    constexpr auto top = msg::round_limit;
    EXPECT_FALSE(send(r, Prepare{"a", "k", ep(top)}));
    EXPECT_FALSE(send(r, whole(st(1, top), {})));
    EXPECT_FALSE(r.entry("a", "k"));
    // The key stays open to ordinary owners.
    as<Promise>(send(r, Prepare{"a", "k", ep(1)}));

    // From half the limit up a round is taken only one above the highest
    // the key holds, by a prepare, a write or a copy: the highest a fresh
    // key takes leaves every owner room to outbid it.
    constexpr auto steep = msg::steep_from;
    EXPECT_FALSE(send(r, Prepare{"a", "s", ep(steep)}));
    EXPECT_FALSE(write(r, "s", st(steep, 1), {}));
    EXPECT_FALSE(send(r, whole(st(steep, 1), {})));  // "k" holds round 1
    r.install("a", Copy{"s", st(steep, 1), ep(steep + 1), {{"x", b(1)}}, 0, true});
    EXPECT_FALSE(r.entry("a", "s") && (r.entry("a", "s")->promised || r.entry("a", "s")->accepted));
    as<Promise>(send(r, Prepare{"a", "s", ep(steep - 1)}));
    as<Promise>(send(r, Prepare{"a", "s", ep(steep)}));
    EXPECT_FALSE(send(r, Prepare{"a", "s", ep(steep + 2)}));
    as<Accepted>(write(r, "s", st(steep + 1, 1), {{"x", b(2)}}));
    r.install("a", Copy{"s", std::nullopt, ep(steep + 3), {}, 0, true});
    EXPECT_EQ(r.promised("a", "s"), ep(steep + 1));
    r.install("a", Copy{"s", std::nullopt, ep(steep + 2), {}, 0, true});
    EXPECT_EQ(r.promised("a", "s"), ep(steep + 2));
}

TEST(Replica, InstallAndCopies) {
    Replica r(self, 100);
    as<Accepted>(send(r, whole(st(2, 1), {{"a", b(1)}})));
    // Same stamp: pages kept, promise can still rise.
    r.install("a", Copy{"k", st(2, 1), ep(9), {{"z", b(1)}}, 0, true});
    EXPECT_EQ(r.entry("a", "k")->pages, (PageMap{{"a", b(1)}}));
    EXPECT_EQ(r.promised("a", "k"), ep(9));
    r.install("a", Copy{"k", st(3, 1), std::nullopt, tombstone(), 0, true});
    EXPECT_EQ(r.deleted("a", "k"), st(3, 1));
    EXPECT_EQ(r.tombstones().size(), 1u);

    send(r, Prepare{"a", "p", ep(1)});
    auto only_promise = r.copies("a", "p");
    ASSERT_EQ(only_promise.size(), 1u);
    EXPECT_EQ(only_promise[0], (Copy{"p", std::nullopt, ep(1), {}, 0, true}));
    EXPECT_TRUE(r.copies("a", "none").empty());

    as<Accepted>(write(r, "c", st(1, 1), {{"a", b(300)}}));
    auto copies = r.copies("a", "c");
    ASSERT_EQ(copies.size(), 4u);
    EXPECT_TRUE(copies[3].final && !copies[2].final);
    EXPECT_EQ(copies[2].part, 2u);
}

TEST(Replica, ArrivingStreams) {
    Replica r(self, 100);
    as<Accepted>(write(r, "big", st(1, 1), {{"a", b(300)}}));
    auto copies = r.copies("a", "big");
    ASSERT_EQ(copies.size(), 4u);

    Replica into(id("n:1", 2), 100);
    Arriving in;
    EXPECT_TRUE(in.take("a", 1, 0, {copies[0], copies[1]}, into).empty());
    EXPECT_EQ(in.take("a", 1, 1, {copies[2], copies[3]}, into), (std::vector<std::string>{"big"}));
    EXPECT_FALSE(in.lost);
    EXPECT_EQ(into.entry("a", "big")->pages, r.entry("a", "big")->pages);

    // A first message with part 1 is a loss; a copy skipping a part is discarded with the partial.
    Arriving gap;
    gap.take("a", 2, 1, {}, into);
    EXPECT_TRUE(gap.lost);
    Arriving skip;
    skip.take("a", 3, 0, {copies[0], copies[2]}, into);
    EXPECT_TRUE(skip.lost);
    EXPECT_FALSE(skip.partial);

    Arriving two;
    Copy one{"one", st(1, 1), std::nullopt, {{"a", b(1)}}, 0, true};
    Copy second{"two", st(1, 1), std::nullopt, {{"a", b(1)}}, 0, false};
    EXPECT_EQ(two.take("a", 4, 0, {one, second}, into), (std::vector<std::string>{"one"}));
    ASSERT_TRUE(two.partial);
    EXPECT_EQ(two.partial->key, "two");
}
