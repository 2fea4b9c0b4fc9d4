// Routing decisions: where commands go by place, how a bounced command is
// retried within the write time-out, and what a leaving node does.
#include <gtest/gtest.h>

#include "tavox/node/routing/service.hpp"

using namespace tavox::node::routing;
using namespace tavox::node::routing::service;
using namespace std::chrono_literals;
using tavox::core::bytes::Bytes;
using tavox::core::mailbox::Deliver;
using tavox::core::mailbox::Start;
using tavox::core::node::NodeId;

namespace {

// Both the port and the incarnation come from fill, so ids with different fills differ in both
// parts.
NodeId id(std::uint8_t fill) {
    NodeId n{"127.0.0.1:" + std::to_string(fill), {}};
    n.incarnation.fill(fill);
    return n;
}

const NodeId self = id(1), other = id(2), origin = id(3);

// Each call builds an equal command, so whole actions can be compared by value while a test varies
// only the attempt.
wire::Routed routed(std::uint32_t attempt = 1) { return wire::Routed{Deliver{"t", "k", Bytes{1}, {}, {}}, origin, attempt}; }

// Throws, and so fails the test, when the action is not a Fail.
std::string reason(const Action& a) { return std::get<action::Fail>(a).reason; }

}  // namespace

TEST(Routing, RouteByPlace) {
    Routing r(self);
    EXPECT_EQ(r.route(routed(), place::Here{}), Action(action::Send{routed(), self}));
    EXPECT_EQ(r.route(routed(), place::Wait{}), Action(action::Wait{routed(), 0ms}));
    EXPECT_EQ(r.route(routed(), place::Node{other}), Action(action::Send{routed(), other}));
    auto failed = std::get<action::Fail>(r.route(routed(), place::Nobody{}));
    EXPECT_EQ(failed.reason, "no member hosts t");
    // The asker reads the reason as the cause.
    EXPECT_EQ(failed.outcome, Outcome::unreached("t", "k", "no member hosts t"));

    // Handing over locally yields the bare command: the origin and the attempt are dropped, and an
    // attempt of 5 adds no delay.
    EXPECT_EQ(r.receive(routed(5), place::Here{}, 5s), Action(action::Hand{routed().command}));
    EXPECT_EQ(r.receive(routed(5), place::Wait{}, 5s), Action(action::Wait{routed(5), 0ms}));
    // Not the owner, or nobody is: bounced to the origin unchanged.
    for (Place p : {Place{place::Node{other}}, Place{place::Nobody{}}})
        EXPECT_EQ(r.receive(routed(5), p, 5s), Action(action::Send{wire::WrongOwner{routed(5)}, origin}));
    wire::Cancel cancel{"t", "k", tavox::core::node::Target{tavox::core::node::Reply{origin, 3}}};
    // A cancel is acted on here even though another node owns the key; it is neither forwarded nor
    // bounced.
    EXPECT_EQ(r.receive(cancel, place::Node{other}, 5s), Action(action::Cancel{cancel}));
}

TEST(Routing, RetriesWithinTheDefaultWriteTimeout) {
    Routing r(self);
    // The k-th bounce waits d(k); the eleventh fails at 5 s.
    const std::vector<std::chrono::milliseconds> waits = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms, 1000ms};
    auto current = routed(1);
    for (std::size_t k = 0; k < waits.size(); ++k) {
        auto a = r.receive(wire::WrongOwner{current}, place::Node{other}, 5s);
        auto* wait = std::get_if<action::Wait>(&a);
        ASSERT_NE(wait, nullptr) << "bounce " << k + 1;
        EXPECT_EQ(wait->delay, waits[k]);
        EXPECT_EQ(wait->routed.attempt, current.attempt + 1);
        // The next bounce must carry the raised attempt, since that number selects the delay.
        current = wait->routed;
    }
    EXPECT_EQ(reason(r.receive(wire::WrongOwner{current}, place::Node{other}, 5s)),
              "the nodes did not agree on the owner of the key within the write timeout");
}

TEST(Routing, RetryEdges) {
    Routing r(self);
    struct Case {
        std::uint32_t attempt;
        std::chrono::nanoseconds timeout;
        std::optional<std::chrono::nanoseconds> delay;  // none: fails
    };
    // The sum of all waits so far must fit in the time-out, and an exact fit is allowed: attempt 2
    // needs 10 + 20 = 30 ms and passes, attempt 3 needs 70 ms and fails. Attempt 0 counts as 1.
    // The highest attempt stands for about 136 years of waiting, which fits the largest duration
    // but not 100 hours.
    const std::vector<Case> cases = {
        {0, 5s, 10ms},  {1, 5s, 10ms}, {3, 5s, 40ms},  {1, 0s, std::nullopt},  {2, 30ms, 20ms},
        {3, 30ms, std::nullopt}, {0xFFFF'FFFFu, std::chrono::nanoseconds::max(), 1s},
        {0xFFFF'FFFFu, 100h, std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = r.receive(wire::WrongOwner{routed(c.attempt)}, place::Node{other}, c.timeout);
        if (!c.delay) {
            EXPECT_TRUE(std::holds_alternative<action::Fail>(a)) << c.attempt;
            continue;
        }
        auto* wait = std::get_if<action::Wait>(&a);
        ASSERT_NE(wait, nullptr) << c.attempt;
        EXPECT_EQ(wait->delay, *c.delay) << c.attempt;
        // The highest attempt stays where it is. Wrapping to 0 would start the short delays again.
        EXPECT_EQ(wait->routed.attempt, c.attempt == 0xFFFF'FFFFu ? c.attempt : c.attempt + 1);
    }
}

TEST(Routing, LeavingNode) {
    Routing r(self);
    // After leave(), commands that would be kept here are refused, while those owned by another
    // node still go out.
    r.leave();
    EXPECT_EQ(reason(r.route(routed(), place::Here{})), "the node is shutting down");
    EXPECT_EQ(reason(r.receive(routed(), place::Here{}, 5s)), "the node is shutting down");
    EXPECT_EQ(r.route(routed(), place::Node{other}), Action(action::Send{routed(), other}));
    // A bounce is routed again at once, with its attempt unchanged.
    EXPECT_EQ(r.receive(wire::WrongOwner{routed(4)}, place::Node{other}, 5s), Action(action::Send{routed(4), other}));
    EXPECT_EQ(reason(r.receive(wire::WrongOwner{routed(4)}, place::Here{}, 5s)), "the node is shutting down");
    // hand() refuses as well, so a command already accepted for this node does not start an actor
    // during shutdown.
    EXPECT_EQ(reason(r.hand(Start{"t", "k", std::nullopt})), "the node is shutting down");
}
