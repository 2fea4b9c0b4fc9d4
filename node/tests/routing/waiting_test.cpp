// The waiting queue: head-of-line order per key, expiry at the time-out,
// cancels of waiting asks, and instants that saturate.
#include <gtest/gtest.h>

#include "tavox/node/routing/waiting.hpp"

using namespace tavox::node::routing;
using namespace std::chrono_literals;
using tavox::core::bytes::Bytes;
using tavox::core::mailbox::Deliver;
using tavox::core::mailbox::Start;
using tavox::core::node::NodeId;
using tavox::core::node::Reply;
using tavox::core::node::Target;
using waiting::Instant;
using waiting::Waiting;

namespace {

// Time is passed in as an argument throughout, so a fixed instant makes every expiry exact.
const Instant t0 = Instant{} + 1000s;

// The tag is the single message byte by which tags() recognises a command. With an id the command
// is an ask that a cancel can match; without one it has no reply target.
wire::Routed deliver(std::string key, std::uint8_t tag, std::optional<std::int64_t> id = std::nullopt) {
    std::optional<Target> reply;
    if (id) reply = Target{Reply{NodeId{std::nullopt, {}}, *id}};
    return wire::Routed{Deliver{"t", std::move(key), Bytes{tag}, reply, {}}, NodeId{}, 1};
}

// Returns the tags in the order of release and checks the expired flag of each. It reads
// deliveries only: a Start among them would throw.
std::vector<std::uint8_t> tags(const std::vector<waiting::Released>& released, bool expired) {
    std::vector<std::uint8_t> out;
    for (const auto& r : released) {
        EXPECT_EQ(r.expired, expired);
        out.push_back(std::get<Deliver>(r.routed.command).message.at(0));
    }
    return out;
}

}  // namespace

TEST(Waiting, KeysLeaveInOrderAndNoneOvertakes) {
    Waiting w;
    EXPECT_FALSE(w.since());
    w.keep(deliver("a", 1), t0, 0ms, 5s);
    EXPECT_EQ(w.since(), t0);
    w.keep(deliver("a", 2), t0 + 1ms, 0ms, 5s);
    EXPECT_EQ(w.since(), t0);  // set only into an empty queue set
    w.keep(deliver("b", 3), t0, 50ms, 5s);
    w.keep(deliver("b", 4), t0, 0ms, 5s);  // due, but behind a retry that is not
    EXPECT_EQ(w.count(), 4u);
    EXPECT_EQ(w.keys(), (std::vector<waiting::Key>{{"t", "a"}, {"t", "b"}}));

    EXPECT_EQ(tags(w.release("t", "a", false, t0 + 1ms), false), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_FALSE(w.holds("t", "a"));
    // At 10 ms tag 4 is due, but tag 3 ahead of it is not until 50 ms, so nothing leaves. At 50 ms
    // both go, in order.
    EXPECT_TRUE(w.release("t", "b", false, t0 + 10ms).empty());
    EXPECT_EQ(tags(w.release("t", "b", false, t0 + 50ms), false), (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(w.count(), 0u);
    EXPECT_TRUE(w.keys().empty());
    EXPECT_TRUE(w.release("t", "nothing", false, t0).empty());
}

TEST(Waiting, ExpiredLeaveWhileTheKeyHasNoOwner) {
    Waiting w;
    w.keep(deliver("a", 1), t0, 0ms, 1s);
    w.keep(deliver("a", 2), t0, 0ms, 3s);
    w.keep(deliver("a", 3), t0, 0ms, 2s);
    // Still waiting: only what expired leaves, up to the first that has not.
    EXPECT_TRUE(w.release("t", "a", true, t0 + 999ms).empty());
    // Tag 3 has also reached its 2 s limit, but it stands behind tag 2, which has until 3 s. Both
    // leave at exactly 3 s, so the limit itself counts as expired.
    EXPECT_EQ(tags(w.release("t", "a", true, t0 + 2s), true), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(tags(w.release("t", "a", true, t0 + 3s), true), (std::vector<std::uint8_t>{2, 3}));
}

TEST(Waiting, CancelWithdrawsEveryCopyOfTheAsk) {
    Waiting w;
    w.keep(deliver("a", 1, 7), t0, 0ms, 5s);
    w.keep(deliver("a", 2), t0, 0ms, 5s);
    w.keep(deliver("a", 3, 7), t0, 0ms, 5s);
    w.keep(wire::Routed{Start{"t", "a", std::nullopt}, NodeId{}, 1}, t0, 0ms, 5s);
    // Matches the two asks with id 7. The delivery without a reply and the Start stay, so the
    // count falls from four to two and a second cancel finds nothing.
    wire::Cancel cancel{"t", "a", Target{Reply{NodeId{}, 7}}};
    EXPECT_TRUE(w.cancel(cancel));
    EXPECT_EQ(w.count(), 2u);
    EXPECT_FALSE(w.cancel(cancel));
    EXPECT_FALSE(w.cancel(wire::Cancel{"t", "other", Target{Reply{NodeId{}, 7}}}));
    auto left = w.release("t", "a", false, t0);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Start>(left[1].routed.command));

    w.keep(deliver("b", 1, 8), t0, 0ms, 5s);
    // Cancelling the last command of a key must drop the key as well, or holds() would still
    // report it.
    EXPECT_TRUE(w.cancel(wire::Cancel{"t", "b", Target{Reply{NodeId{}, 8}}}));
    EXPECT_FALSE(w.holds("t", "b"));
}

TEST(Waiting, HugeTimeOutsSaturate) {
    Waiting w;
    auto forever = waiting::Duration::max();
    // Adding the largest duration to t0 would overflow. A sum that wrapped into the past would let
    // the command go at once, so it must stop at the largest instant, where it then counts as
    // expired.
    w.keep(deliver("a", 1), t0, forever, forever);
    EXPECT_TRUE(w.release("t", "a", false, t0 + 1000h).empty());
    EXPECT_EQ(tags(w.release("t", "a", false, Instant::max()), true), (std::vector<std::uint8_t>{1}));
}
