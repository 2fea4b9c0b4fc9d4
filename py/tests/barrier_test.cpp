/*
 * Drives the barrier collection through single turns and checks the replies, the saved state and
 * the next wake-up. Each test binds one `Key` to a barrier and feeds it messages or timer calls
 * with an explicit current time, so deadlines are plain numbers and nothing sleeps. The key
 * carries state and wake-up from turn to turn, so the steps in a test depend on their order.
 * Reading `heard` takes the replies gathered so far, which is why every check names just the new
 * ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "collections/barrier.hpp"
#include "pack.hpp"

using namespace tavox::test;
namespace c = tavox::py::collections;

namespace {

// Sixteen copies of one character, because the barrier refuses an id of another length, as the
// "short" and empty ids below show.
P id(char c) { return P::bin(std::string(16, c)); }

// The number in `reply` comes back as the label of the answer: `asker(3)` is heard as "r3".
tavox::core::bytes::Bytes arrive(char who, std::int64_t parties, P until, std::int64_t reply) {
    return msg("Arrive", {{"id", id(who)}, {"parties", parties}, {"until", until}, {"reply_to", asker(reply)}});
}

}  // namespace

TEST(Barrier, TwoPartiesCompleteARound) {
    c::barrier::Barrier barrier;
    Key key(barrier);
    key.send(arrive('a', 2, 150.0, 1), 100);
    EXPECT_EQ(key.heard(), "");
    EXPECT_EQ(key.wake, 150.0);
    key.send(arrive('b', 2, 200.0, 2), 110);
    EXPECT_EQ(key.heard(), "r1: true; r2: true");
    auto s = c::barrier::read(key.state);
    EXPECT_EQ(s.generation, 1);
    EXPECT_TRUE(s.pending.empty());
    ASSERT_EQ(s.completed.size(), 2u);
    EXPECT_EQ(s.completed[0].until, 150.0);  // max(150, 110 + 30)
    EXPECT_EQ(s.completed[1].until, 200.0);
    // The wake-up now serves the memory of the completed round: the earlier of 150 and 200.
    EXPECT_EQ(key.wake, 150.0);

    // A party of that round arriving again is answered at once, without joining.
    key.send(arrive('a', 2, 300.0, 3), 120);
    EXPECT_EQ(key.heard(), "r3: true");
    EXPECT_TRUE(c::barrier::read(key.state).pending.empty());
    key.send(msg("Cancel", {{"id", id('b')}, {"reply_to", asker(4)}}), 120);
    EXPECT_EQ(key.heard(), "r4: true");

    // Once the memory lapses, the same id waits in a new round.
    key.timer(150);
    // At 150 the entry of a, kept until 150, is gone, while that of b stays until 200. A time
    // equal to the limit already counts as lapsed.
    EXPECT_EQ(c::barrier::read(key.state).completed.size(), 1u);
    EXPECT_EQ(key.wake, 200.0);
    key.send(arrive('a', 2, 400.0, 5), 160);
    EXPECT_EQ(key.heard(), "");
    EXPECT_EQ(c::barrier::read(key.state).pending.size(), 1u);
}

TEST(Barrier, ArrivalsAndDeadlines) {
    c::barrier::Barrier barrier;
    Key key(barrier);
    // A round of one completes on its own arrival, so a is answered without waiting.
    key.send(arrive('a', 1, 101.0, 1), 100);
    EXPECT_EQ(key.heard(), "r1: true");
    key.send(arrive('b', 3, 100.0, 2), 100);  // its deadline is now: too late
    EXPECT_EQ(key.heard(), "r2: false");
    EXPECT_TRUE(c::barrier::read(key.state).pending.empty());

    // The count in the arriving message decides whether a round completes. After e there are three
    // waiting, enough for the 3 that c and d gave, but e asks for 5, so all go on waiting. The
    // second arrival of c must not count as a third party, or the round would complete there.
    key.send(arrive('c', 3, 105.0, 3), 100);
    key.send(arrive('d', 3, 200.0, 4), 100);
    key.send(arrive('c', 3, 110.0, 5), 101);  // replaces c in its place, r3 never answered
    key.send(arrive('e', 5, 103.0, 6), 101);
    EXPECT_EQ(key.heard(), "");
    // The earliest deadline among c at 110, d at 200 and e at 103.
    EXPECT_EQ(key.wake, 103.0);
    // Waiting with one party expired answers that one false first.
    key.send(msg("Waiting", {{"reply_to", asker(7)}}), 104);
    EXPECT_EQ(key.heard(), "r6: false; r7: 2");
    auto s = c::barrier::read(key.state);
    ASSERT_EQ(s.pending.size(), 2u);
    // Still at index 0, ahead of d, but with the reply address and deadline of the later arrival.
    EXPECT_EQ(s.pending[0].reply_to, asker(5));
    EXPECT_EQ(s.pending[0].until, 110.0);
    EXPECT_EQ(key.wake, 110.0);

    // Cancel of a waiting id answers false and leaves its Arrive unanswered.
    key.send(msg("Cancel", {{"id", id('c')}, {"reply_to", asker(8)}}), 105);
    EXPECT_EQ(key.heard(), "r8: false");
    EXPECT_EQ(c::barrier::read(key.state).pending.size(), 1u);
    // The timer answers a party whose deadline passed.
    key.timer(200);
    EXPECT_EQ(key.heard(), "r4: false");
    key.send(msg("Waiting", {{"reply_to", asker(9)}}), 200);
    EXPECT_EQ(key.heard(), "r9: 0");
}

TEST(Barrier, AQuietTimerWritesNothingButKeepsTheWakeUp) {
    c::barrier::Barrier barrier;
    Key key(barrier);
    key.send(arrive('a', 2, 150.0, 1), 100);
    // The deadline is 150, so nothing expires at 120. The turn must still name the wake-up again,
    // or a would have no timer left to answer it.
    auto t = key.timer(120);
    EXPECT_FALSE(t.state);
    EXPECT_TRUE(t.replies.empty());
    EXPECT_EQ(t.wake, 150.0);
}

// A message must be checked in full before deadlines are applied. Party a expired at 150 and the
// messages come at 500, so a refusal made too late would show as "r1: false" or as a changed
// state.
TEST(Barrier, RefusalsExpireNothing) {
    c::barrier::Barrier barrier;
    Key key(barrier);
    key.send(arrive('a', 2, 150.0, 1), 100);
    const auto before = key.state;
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Each entry breaks one rule: a missing field, an unknown message name, an id of the wrong
    // length, a negative count, or a deadline that is infinite or not a number.
    const tavox::core::bytes::Bytes refused[] = {
        msg("Waiting", {}),
        msg("Leave", {{"reply_to", asker(2)}}),
        msg("Arrive", {{"id", id('b')}, {"parties", 2}, {"reply_to", asker(2)}}),
        msg("Arrive", {{"id", id('b')}, {"until", 300.0}, {"reply_to", asker(2)}}),
        msg("Arrive", {{"parties", 2}, {"until", 300.0}, {"reply_to", asker(2)}}),
        msg("Cancel", {{"reply_to", asker(2)}}),
        msg("Arrive", {{"id", P::bin("short")}, {"parties", 2}, {"until", 300.0}, {"reply_to", asker(2)}}),
        msg("Arrive", {{"id", P::bin("")}, {"parties", 2}, {"until", 300.0}, {"reply_to", asker(2)}}),
        msg("Arrive", {{"id", id('b')}, {"parties", -1}, {"until", 300.0}, {"reply_to", asker(2)}}),
        msg("Arrive", {{"id", id('b')}, {"parties", 2}, {"until", inf}, {"reply_to", asker(2)}}),
        msg("Arrive", {{"id", id('b')}, {"parties", 2}, {"until", -inf}, {"reply_to", asker(2)}}),
        msg("Arrive", {{"id", id('b')}, {"parties", 2}, {"until", std::nan("")}, {"reply_to", asker(2)}}),
    };
    for (const auto& message : refused) {
        auto t = key.send(message, 500);  // a turn that read would expire party a
        EXPECT_TRUE(t.empty()) << show(message);
        EXPECT_EQ(key.state, before) << show(message);
    }
    EXPECT_EQ(key.heard(), "");
}

TEST(Barrier, DamagedListsReadEmpty) {
    c::barrier::Barrier barrier;
    auto good = barrier.initial();
    // One bad entry empties the whole list. The integer 1 is damage too, since a deadline has to
    // be packed as a float.
    const std::pair<const char*, tavox::core::bytes::Bytes> lists[] = {
        {"short id", arr({map({{"id", P::bin("x")}, {"reply_to", asker(1)}, {"until", 1.0}})}).b},
        {"no reply_to", arr({map({{"id", id('a')}, {"until", 1.0}})}).b},
        {"until an int", arr({map({{"id", id('a')}, {"reply_to", asker(1)}, {"until", 1}})}).b},
        {"not an array", P(1).b},
    };
    for (const auto& [what, list] : lists) {
        auto state = good;
        state["pending"] = list;
        EXPECT_TRUE(c::barrier::read(state).pending.empty()) << what;
    }
    // An absent `until` is not damage, unlike one of the wrong type: it reads as 0.0. The unknown
    // field `other` is ignored.
    auto state = good;
    state["pending"] = arr({map({{"id", id('a')}, {"reply_to", asker(1)}, {"other", nullptr}})}).b;
    auto s = c::barrier::read(state);
    ASSERT_EQ(s.pending.size(), 1u);
    EXPECT_EQ(s.pending[0].until, 0.0);
    // With both lists empty the generation of 1 still has to be kept, so the state is not
    // disposable.
    EXPECT_FALSE(barrier.disposable(c::barrier::saved(c::barrier::State{1, {}, {}})));
}
