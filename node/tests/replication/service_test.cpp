// The replication service's operations: activation numbers, deadlines with
// their texts, decide windows, retries, fencing by activation number, and a
// write that replaces the one in flight.
#include <gtest/gtest.h>

#include "rig.hpp"

using namespace tavox::test::replication_service;

namespace {

const Entity key{"a", "k"};

std::uint64_t activate(Rig& r, std::size_t n, std::optional<PageMap> initial = PageMap{}, Around a = {}) {
    if (a.replicas.empty()) a = r.around();
    Slot<svc::Taken> s;
    r.at(n).activate("a", "k", std::move(initial), a, s.answer(), r.now);
    r.pump();
    EXPECT_TRUE(s.answered() && s.value().has_value());
    return s.answered() && s.value() && *s.value() ? (*s.value())->ticket : 0;
}

std::string failure(const Slot<svc::Done>& s) {
    EXPECT_TRUE(s.answered());
    return s.answered() && !s.value() ? s.value().error().message : "";
}

}  // namespace

TEST(ReplicationService, ActivationNumbersCountAcrossKeys) {
    Rig r;
    Slot<svc::Taken> a, b;
    r.at(0).activate("a", "one", PageMap{}, r.around(), a.answer(), r.now);
    r.at(0).activate("b", "two", PageMap{}, r.around(), b.answer(), r.now);
    r.pump();
    ASSERT_TRUE(a.answered() && b.answered());
    EXPECT_EQ((*a.value())->ticket, 1u);
    EXPECT_EQ((*b.value())->ticket, 2u);
    EXPECT_TRUE((*a.value())->created);
}

TEST(ReplicationService, ALaterActivationFencesTheEarlierOne) {
    Rig r;
    r.silent = {1, 2};
    Slot<svc::Taken> first;
    r.at(0).activate("a", "k", PageMap{}, r.around(), first.answer(), r.now);
    r.silent.clear();
    Slot<svc::Taken> second;
    r.at(0).activate("a", "k", PageMap{}, r.around(), second.answer(), r.now);
    EXPECT_TRUE(first.closed());
    r.pump();
    ASSERT_TRUE(second.answered());
    EXPECT_EQ((*second.value())->ticket, 2u);

    Slot<svc::Done> stale;
    r.at(0).commit(key, 1, {{"x", text("1")}}, true, std::nullopt, stale.answer(), r.now);
    EXPECT_EQ(failure(stale), "a/k was taken over by a later activation on this node");
    EXPECT_EQ(stale.value().error().kind, svc::Failure::Kind::fenced);
    // Releasing under the old number leaves the owner.
    r.at(0).forget(key, 1);
    EXPECT_TRUE(r.at(0).owner_of(key));
    r.at(0).forget(key, 2);
    EXPECT_FALSE(r.at(0).owner_of(key));
}

TEST(ReplicationService, CommitWithoutOwnerFailsAndCounts) {
    Rig r;
    Slot<svc::Done> s;
    r.at(0).commit(key, 1, {{"x", text("1")}}, true, r.around(), s.answer(), r.now);
    EXPECT_EQ(failure(s), "a/k is not held by this node");
    r.pump();
    auto failed = r.of<events::WriteFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].operation, events::Operation::write);
    EXPECT_EQ(r.at(0).writes()->writes_failed, 1u);
    EXPECT_EQ(r.at(0).writes()->writes_confirmed, 0u);

    auto n = activate(r, 0);
    Slot<svc::Done> ok;
    r.at(0).commit(key, n, {{"x", text("1")}}, true, std::nullopt, ok.answer(), r.now);
    r.pump();
    EXPECT_TRUE(ok.answered() && ok.value());
    EXPECT_EQ(r.at(0).writes()->writes_confirmed, 1u);
}

TEST(ReplicationService, DeadlinesFailWithTheirTexts) {
    struct Case {
        const char* what;
        std::optional<nanoseconds> timeout;
        bool write;
        nanoseconds at;
        const char* text;
    };
    const Case cases[] = {
        {"activation, node's time-out", std::nullopt, false, seconds(5), "a/k: the replicas did not answer in time"},
        {"activation, the type's own", seconds(2), false, seconds(2), "a/k: the replicas did not answer in time"},
        {"write, node's time-out", std::nullopt, true, seconds(5), "a/k: the replicas did not confirm in time"},
        {"write, the type's own", seconds(2), true, seconds(2), "a/k: the replicas did not confirm in time"},
    };
    for (const auto& c : cases) {
        Rig r;
        auto a = r.around(own::Level::majority, {}, c.timeout);
        std::uint64_t n = c.write ? activate(r, 0, PageMap{}, a) : 0;
        // A write misses its quorum; an activation keeps meeting replicas
        // that are still receiving the key, and starts over until its deadline.
        if (c.write)
            r.silent = {1, 2};
        else
            r.receiving = {0, 1, 2};
        const Instant start = r.now;
        Slot<svc::Taken> act;
        Slot<svc::Done> wr;
        if (c.write)
            r.at(0).commit(key, n, {{"x", text("1")}}, true, a, wr.answer(), r.now);
        else
            r.at(0).activate("a", "k", PageMap{}, a, act.answer(), r.now);
        r.pump();
        // One nanosecond early nothing fails; at the instant itself it does.
        r.advance(c.at - nanoseconds(1) - (r.now - start), [&](std::size_t, const Entity&) { return a; });
        EXPECT_FALSE(act.answered() || wr.answered()) << c.what;
        r.advance(nanoseconds(1), [&](std::size_t, const Entity&) { return a; });
        std::string got = c.write ? failure(wr) : (act.answered() && !act.value() ? act.value().error().message : "");
        EXPECT_EQ(got, c.text) << c.what;
    }
}

TEST(ReplicationService, AnActivationWhoseReplicaLeftStartsOverWithTheOthers) {
    // Node 1 promises and then leaves: the write-back of the decided state
    // never reaches it, and a majority of two needs it.
    Rig r(2);
    r.lost = [](std::string_view kind, std::size_t to) { return kind == "Accept" && to == 1; };
    Slot<svc::Taken> s;
    r.at(0).activate("a", "k", PageMap{{"x", text("1")}}, r.around(), s.answer(), r.now);
    r.pump();
    ASSERT_FALSE(s.answered());
    // The same replicas: nothing starts over.
    const auto prepares = r.count("Prepare");
    r.at(0).regroup([&](const Entity&) { return std::optional(r.around()); });
    r.pump();
    EXPECT_EQ(r.count("Prepare"), prepares);
    EXPECT_FALSE(s.answered());
    // Node 1 left the member list: the activation runs again over node 0 alone.
    Around left{{r.ids[0]}, std::nullopt, {}, 1, own::Level::majority};
    r.at(0).regroup([&](const Entity&) { return std::optional(left); });
    r.pump();
    ASSERT_TRUE(s.answered());
    ASSERT_TRUE(s.value().has_value() && *s.value());
    // Node 0 kept the first round's write-back: the new round finds it.
    EXPECT_EQ((*s.value())->pages.at("x"), text("1"));
    EXPECT_TRUE(r.of<events::WriteFailed>().empty());
}

TEST(ReplicationService, ATakeWhoseKeyMovedEndsQuietlyAndWritesNothing) {
    // The replicas are silent: the take waits when its key moves to another node.
    Rig r;
    r.silent = {1, 2};
    Slot<svc::Taken> s;
    r.at(0).activate("a", "k", PageMap{{"x", text("1")}}, r.around(), s.answer(), r.now);
    r.pump();
    ASSERT_FALSE(s.answered());
    r.at(0).moved(Entity{"a", "k"});
    ASSERT_TRUE(s.answered());
    EXPECT_FALSE(s.value().has_value());
    EXPECT_FALSE(r.at(0).operation(Entity{"a", "k"}));
    EXPECT_FALSE(r.at(0).owner_of(Entity{"a", "k"}));
    // No failure of this node's is reported, and the replicas back now get
    // no write of the initial state.
    EXPECT_TRUE(r.of<events::WriteFailed>().empty());
    r.silent = {};
    const auto accepts = r.count("Accept");
    r.advance(seconds(10), [&](std::size_t, const Entity&) { return r.around(); });
    EXPECT_EQ(r.count("Accept"), accepts);
}

TEST(ReplicationService, ATakeWhoseWriteBackMetReceivingReplicasStartsOverOnceTheyHoldTheKey) {
    // The replicas promise, then a handoff has them receive the key again
    // before the write-back: every acceptance is a receiving one.
    Rig r;
    bool handing = true;
    r.receives = [&](std::string_view kind, std::size_t) { return handing && kind == "Accept"; };
    Slot<svc::Taken> s;
    r.at(0).activate("a", "k", PageMap{{"x", text("1")}}, r.around(), s.answer(), r.now);
    r.pump();
    EXPECT_FALSE(s.answered()) << (s.answered() && !s.value() ? s.value().error().message : "");
    // Retried every 50 ms while the handoff lasts, and taken once it is over.
    r.advance(milliseconds(60));
    EXPECT_FALSE(s.answered());
    handing = false;
    r.advance(milliseconds(60));
    ASSERT_TRUE(s.answered());
    ASSERT_TRUE(s.value().has_value() && *s.value());
    EXPECT_EQ((*s.value())->pages.at("x"), text("1"));
    EXPECT_TRUE(r.of<events::WriteFailed>().empty());
}

TEST(ReplicationService, HugeTimeOutsSaturate) {
    Rig r(3, nanoseconds::max());
    Slot<svc::Taken> s;
    r.receiving = {0, 1, 2};
    r.at(0).activate("a", "k", PageMap{}, r.around(own::Level::majority, {}, nanoseconds::max()), s.answer(), r.now);
    EXPECT_EQ(r.at(0).operation(key)->deadline, Instant::max());
    r.pump();
    r.advance(seconds(60));
    EXPECT_FALSE(s.answered()) << (s.answered() && !s.value() ? s.value().error().message : "");
}

TEST(ReplicationService, ASilentReplicaIsWaitedForOneWindow) {
    Rig r;
    r.silent = {2};
    Slot<svc::Taken> s;
    r.at(0).activate("a", "k", PageMap{{"x", text("1")}}, r.around(), s.answer(), r.now);
    r.pump();
    // Two promises of three: no decision before the window closes.
    r.advance(milliseconds(199));
    EXPECT_FALSE(s.answered());
    r.advance(milliseconds(1));
    ASSERT_TRUE(s.answered() && s.value());
    EXPECT_EQ((*s.value())->pages, (PageMap{{"x", text("1")}}));
}

TEST(ReplicationService, AFencedActivationRetriesAndDecidesWithAReadQuorum) {
    Rig r(4);
    // Node 0 is no replica, so it knows no round: its first is outbid by node 1's.
    Around a{{r.ids[1], r.ids[2], r.ids[3]}, {}, {}, 3, own::Level::majority};
    Slot<svc::Taken> held;
    r.at(1).activate("a", "k", PageMap{}, a, held.answer(), r.now);
    r.pump();
    ASSERT_TRUE(held.answered());
    r.silent = {3};
    Slot<svc::Taken> s;
    r.at(0).activate("a", "k", std::nullopt, a, s.answer(), r.now);
    r.pump();
    EXPECT_FALSE(s.answered());
    EXPECT_TRUE(r.at(0).operation(key)->retry_at);
    EXPECT_FALSE(r.at(0).operation(key)->decide_at);
    // The retry's new round has a window of its own: with node 2 silent, the
    // two promises it has decide when that window closes, long before the deadline.
    auto where = [&](std::size_t, const Entity&) { return std::optional(a); };
    r.advance(milliseconds(50), where);
    EXPECT_FALSE(s.answered());
    r.advance(milliseconds(200), where);
    ASSERT_TRUE(s.answered() && s.value());
    EXPECT_TRUE(*s.value());
}

TEST(ReplicationService, ReceivingReplicasAreRetriedNotCounted) {
    Rig r;
    r.receiving = {1, 2};
    Slot<svc::Taken> s;
    r.at(0).activate("a", "k", PageMap{}, r.around(), s.answer(), r.now);
    r.pump();
    EXPECT_FALSE(s.answered());
    std::size_t prepares = r.count("Prepare");
    r.advance(milliseconds(60));
    EXPECT_GT(r.count("Prepare"), prepares);
    // Once the key has arrived, the next round decides.
    r.receiving.clear();
    r.advance(milliseconds(300));
    EXPECT_TRUE(s.answered() && s.value());
}

TEST(ReplicationService, AChangedReplicaSetRenewsTheRound) {
    Rig r(4);
    Around three{{r.ids[0], r.ids[1], r.ids[2]}, {}, {}, 3, own::Level::majority};
    auto n = activate(r, 0, PageMap{}, three);
    Around reordered{{r.ids[1], r.ids[0], r.ids[3]}, {}, {}, 3, own::Level::majority};
    std::size_t prepares = r.count("Prepare");
    Slot<svc::Done> s;
    r.at(0).commit(key, n, {{"x", text("2")}}, true, reordered, s.answer(), r.now);
    EXPECT_TRUE(r.at(0).operation(key)->decide_at);
    r.pump();
    EXPECT_EQ(r.count("Prepare"), prepares + 3);
    ASSERT_TRUE(s.answered() && s.value());
    EXPECT_EQ(r.at(0).owner_of(key)->replicas, reordered.replicas);
    EXPECT_EQ(r.at(3).replica().entry("a", "k")->pages.at("x"), text("2"));
}

TEST(ReplicationService, ANewerWriteAnswersTheCallersOfTheOneItReplaced) {
    Rig r;
    auto n = activate(r, 0);
    Slot<svc::Done> first, second;
    r.at(0).commit(key, n, {{"x", text("1")}}, true, std::nullopt, first.answer(), r.now);
    r.at(0).commit(key, n, {{"x", text("2")}}, true, std::nullopt, second.answer(), r.now);
    EXPECT_FALSE(first.closed());
    r.pump();
    EXPECT_TRUE(first.answered() && first.value());
    EXPECT_TRUE(second.answered() && second.value());
    EXPECT_EQ(r.at(0).writes()->writes_confirmed, 2u);

    // Both fail alike when the newer write fails.
    r.silent = {1, 2};
    Slot<svc::Done> third, fourth;
    r.at(0).commit(key, n, {{"x", text("3")}}, true, std::nullopt, third.answer(), r.now);
    r.at(0).commit(key, n, {{"x", text("4")}}, true, std::nullopt, fourth.answer(), r.now);
    r.advance(seconds(5));
    EXPECT_EQ(failure(third), "a/k: the replicas did not confirm in time");
    EXPECT_EQ(failure(fourth), "a/k: the replicas did not confirm in time");

    // A write that a later activation replaces is told so.
    Slot<svc::Done> fifth;
    r.at(0).commit(key, n, {{"x", text("5")}}, true, std::nullopt, fifth.answer(), r.now);
    Slot<svc::Taken> again;
    r.at(0).activate("a", "k", PageMap{}, r.around(), again.answer(), r.now);
    EXPECT_EQ(failure(fifth), "a/k was taken over by a later activation on this node");
}

// A write that replaces one in flight does not move its callers' deadlines:
// with silent replicas and a write a second, each caller fails at its own
// time-out, in the order the writes were made, while the newest waits on.
// One whose replacing write is confirmed in time shares that success.
TEST(ReplicationService, ReplacedWritesKeepTheirCallersDeadlines) {
    Rig r;
    auto n = activate(r, 0);
    r.silent = {1, 2};
    std::vector<Slot<svc::Done>> callers(8);
    const Instant start = r.now;
    for (std::size_t i = 0; i < callers.size(); ++i) {
        r.advance(i == 0 ? seconds(0) : seconds(1));
        r.at(0).commit(key, n, {{"x", text(std::to_string(i))}}, true, std::nullopt, callers[i].answer(), r.now);
        r.pump();
    }
    // At 7 s the writes made at 0, 1 and 2 s are past their 5 s.
    EXPECT_EQ(r.now - start, seconds(7));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(failure(callers[i]), "a/k: the replicas did not confirm in time");
    for (std::size_t i = 3; i < callers.size(); ++i) EXPECT_FALSE(callers[i].answered()) << i;
    r.advance(seconds(1) - nanoseconds(1));
    EXPECT_FALSE(callers[3].answered());
    r.advance(nanoseconds(1));
    EXPECT_EQ(failure(callers[3]), "a/k: the replicas did not confirm in time");
    EXPECT_EQ(r.at(0).writes()->writes_failed, 4u);
    EXPECT_EQ(r.of<events::WriteFailed>().size(), 4u);

    // The replicas answer again: the write made now is confirmed, and so are
    // the callers it replaced that had not timed out.
    r.silent.clear();
    Slot<svc::Done> last;
    r.at(0).commit(key, n, {{"x", text("last")}}, true, std::nullopt, last.answer(), r.now);
    r.pump();
    ASSERT_TRUE(last.answered() && last.value());
    for (std::size_t i = 4; i < callers.size(); ++i) EXPECT_TRUE(callers[i].answered() && callers[i].value()) << i;
    EXPECT_EQ(r.at(0).writes()->writes_confirmed, 5u);
    EXPECT_EQ(r.at(0).writes()->writes_failed, 4u);
}

TEST(ReplicationService, AnEndingWriteDropsTheOwnerWhateverItsOutcome) {
    Rig r;
    auto n = activate(r, 0);
    r.silent = {1, 2};
    Slot<svc::Done> last;
    r.at(0).commit(key, n, {{"x", text("1")}}, false, std::nullopt, last.answer(), r.now);
    r.advance(seconds(5));
    EXPECT_EQ(failure(last), "a/k: the replicas did not confirm in time");
    EXPECT_FALSE(r.at(0).owner_of(key));
    Slot<svc::Done> after;
    r.at(0).commit(key, n, {{"x", text("2")}}, true, std::nullopt, after.answer(), r.now);
    EXPECT_EQ(failure(after), "a/k is not held by this node");
}

TEST(ReplicationService, TooLargeNamesAreRefusedBeforeTheWrite) {
    Rig r(3, seconds(5), seconds(30), 100);
    auto n = activate(r, 0);
    Slot<svc::Done> in_flight;
    r.silent = {1, 2};
    r.at(0).commit(key, n, {{"x", text("1")}}, true, std::nullopt, in_flight.answer(), r.now);
    Slot<svc::Done> big;
    r.at(0).commit(key, n, {{std::string(84, 'n'), text("1")}}, true, std::nullopt, big.answer(), r.now);
    ASSERT_TRUE(big.answered() && !big.value());
    EXPECT_EQ(big.value().error().kind, svc::Failure::Kind::too_large);
    // The write in flight is still the key's operation.
    r.silent.clear();
    r.at(0).again(key, r.around());
    EXPECT_FALSE(in_flight.answered() || in_flight.closed());
    Slot<svc::Taken> act;
    r.at(1).activate("a", "k", PageMap{{std::string(84, 'n'), {}}}, r.around(), act.answer(), r.now);
    ASSERT_TRUE(act.answered() && !act.value());
    EXPECT_EQ(act.value().error().kind, svc::Failure::Kind::too_large);
}

TEST(ReplicationService, RepliesGoWhereTheRequestSaysAndOthersWritesAreListed) {
    Rig r;
    auto n = activate(r, 0);
    // Node 0's own replica answered through the same queue, and its own
    // writes are not listed; node 1's replica lists node 0's writes.
    EXPECT_TRUE(r.at(0).accepted_from_others().empty());
    EXPECT_EQ(r.at(1).accepted_from_others(), (std::vector<Entity>{key}));
    Slot<svc::Done> s;
    r.at(0).commit(key, n, {{"x", text("1")}}, true, std::nullopt, s.answer(), r.now);
    r.pump();
    EXPECT_EQ(r.at(1).accepted_from_others(), (std::vector<Entity>{key}));
    EXPECT_TRUE(r.at(1).replica().marked("a", "k"));
}
