// The burial of tombstones: when each replica forgets a deletion, who is
// asked, and what the store is asked for a durable type.
#include <gtest/gtest.h>

#include "rig.hpp"

using namespace tavox::test::replication_service;

namespace {

const Entity key{"a", "k"};

// Node 0 creates the key on every node of the rig and deletes it.
void deleted(Rig& r, const own::Durable& durable = {}) {
    Slot<svc::Taken> s;
    auto a = r.around(own::Level::majority, durable);
    r.at(0).activate("a", "k", PageMap{{"x", text("1")}}, a, s.answer(), r.now);
    r.pump();
    if (durable) {
        r.at(0).stored(r.stores.back().id, svc::Carried{std::nullopt});
        r.pump();
    }
    ASSERT_TRUE(s.answered() && s.value() && *s.value());
    Slot<svc::Done> d;
    r.at(0).delete_(key, (*s.value())->ticket, false, a, d.answer(), r.now);
    r.pump();
    if (durable) {
        r.at(0).stored(r.stores.back().id, svc::Carried{std::nullopt});
        r.pump();
    }
    ASSERT_TRUE(d.answered() && d.value());
    r.stores.clear();
    r.sent.clear();
}

std::size_t kept(Rig& r) {
    std::size_t n = 0;
    for (auto& node : r.nodes) n += node->replica().entry("a", "k") != nullptr;
    return n;
}

}  // namespace

TEST(ReplicationBurial, OneReplicaForgetsAfterOneDelay) {
    Rig r(1);
    deleted(r);
    r.advance(seconds(29));
    EXPECT_EQ(kept(r), 1u);
    r.advance(seconds(1));
    EXPECT_EQ(kept(r), 0u);
    EXPECT_EQ(r.count("Bury"), 0u);
}

TEST(ReplicationBurial, SeveralReplicasForgetAfterTwoDelays) {
    Rig r;
    deleted(r);
    r.advance(seconds(30));
    EXPECT_EQ(kept(r), 3u);
    // Each node asked each other node once.
    EXPECT_EQ(r.count("Bury"), 6u);
    r.advance(seconds(30));
    EXPECT_EQ(kept(r), 0u);
    EXPECT_EQ(r.count("Bury"), 6u);
}

TEST(ReplicationBurial, OnlyPlainAnswersForThisStampCount) {
    Rig r;
    deleted(r);
    auto stamp = *r.at(0).replica().deleted("a", "k");
    // Node 2 still receives the key: its answers do not count until it is done.
    r.receiving = {2};
    r.advance(seconds(60));
    EXPECT_TRUE(r.at(0).replica().entry("a", "k"));
    EXPECT_FALSE(r.at(0).burial(key)->answered.contains(r.ids[2]));
    EXPECT_TRUE(r.at(0).burial(key)->answered.contains(r.ids[1]));
    // An answer for another deletion does not count either.
    auto other = stamp;
    other.version += 7;
    r.at(0).answer(msg::Buried{"a", "k", other, r.ids[2], false}, r.ids[2]);
    EXPECT_FALSE(r.at(0).burial(key)->answered.contains(r.ids[2]));
    r.receiving.clear();
    r.advance(seconds(60));
    EXPECT_EQ(kept(r), 0u);
}

TEST(ReplicationBurial, WhoIsAsked) {
    Rig r(4);
    deleted(r);
    r.silent = {1, 2, 3};
    // A replica set naming this node and another twice asks each other node once;
    // one without this node asks nobody and keeps the burial queued.
    auto twice = [&](std::size_t i, const Entity&) -> std::optional<Around> {
        if (i != 0) return std::nullopt;
        return Around{{r.ids[0], r.ids[1], r.ids[0], r.ids[1], r.ids[2]}, {}, {}, 3, own::Level::majority};
    };
    r.advance(seconds(30), twice);
    EXPECT_EQ(r.count("Bury"), 2u);
    r.sent.clear();
    auto without = [&](std::size_t i, const Entity&) -> std::optional<Around> {
        if (i != 0) return std::nullopt;
        return Around{{r.ids[1], r.ids[2]}, {}, {}, 2, own::Level::majority};
    };
    r.advance(seconds(30), without);
    EXPECT_EQ(r.count("Bury"), 0u);
    EXPECT_TRUE(r.at(0).burial(key));
}

TEST(ReplicationBurial, AKeyWrittenAgainEndsItsBurialQuietly) {
    Rig r;
    deleted(r);
    Slot<svc::Taken> s;
    r.at(1).activate("a", "k", PageMap{{"y", text("2")}}, r.around(), s.answer(), r.now);
    r.pump();
    ASSERT_TRUE(s.answered() && s.value());
    r.advance(seconds(30));
    EXPECT_EQ(r.count("Bury"), 0u);
    for (auto& n : r.nodes) EXPECT_FALSE(n->burial(key));
    EXPECT_EQ(kept(r), 3u);
}

TEST(ReplicationBurial, DurableTypesHaveTheStoreForgetFirst) {
    Rig r;
    const own::Durable durable = own::EveryWrite{};
    deleted(r, durable);
    auto where = [&](std::size_t, const Entity&) { return std::optional(r.around(own::Level::majority, durable)); };
    r.advance(seconds(60), where);
    EXPECT_EQ(kept(r), 3u);
    ASSERT_EQ(r.stores.size(), 3u);
    for (const auto& s : r.stores) EXPECT_TRUE(std::holds_alternative<tavox::core::store::Storage::Forget>(s.storage));
    // A request in flight is not made twice; one the store never answers is
    // asked again once its time limit has passed.
    r.advance(seconds(4), where);
    EXPECT_EQ(r.stores.size(), 3u);
    r.advance(seconds(30), where);
    EXPECT_EQ(r.stores.size(), 6u);

    // A store error is reported and the burial stays; success forgets the entry.
    std::size_t answered = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        auto& node = r.at(i);
        for (const auto& s : r.stores) {
            if (node.burial(key) && node.burial(key)->request == s.id) {
                node.stored(s.id, i == 0 ? svc::Carried{std::unexpected(std::string("locked"))}
                                         : svc::Carried{std::nullopt});
                ++answered;
            }
        }
    }
    EXPECT_EQ(answered, 3u);
    r.pump();
    EXPECT_EQ(kept(r), 1u);
    auto failed = r.of<events::WriteFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].failure.message, "a/k: the store did not forget the deletion: locked");
    EXPECT_TRUE(r.at(0).burial(key));
}

TEST(ReplicationBurial, AZeroDelayBuriesOnceAPass) {
    Rig r(3, seconds(5), nanoseconds(0));
    deleted(r);
    r.silent = {1, 2};
    // Each node asks the two others once a pass, never twice.
    r.pass();
    EXPECT_EQ(r.count("Bury"), 6u);
    r.pass();
    EXPECT_EQ(r.count("Bury"), 12u);
}
