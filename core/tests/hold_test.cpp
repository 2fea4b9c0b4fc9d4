// The hold: what an owner counts on of its members' promises, what a member
// grants, the prepares a member keeps back, and the one bound that ties the
// two sides together whatever the members' clocks do.
#include <gtest/gtest.h>

#include <random>

#include "tavox/core/hold/barred.hpp"
#include "tavox/core/hold/granting.hpp"
#include "tavox/core/hold/keeping.hpp"
#include "tavox/core/replication/replica.hpp"

namespace hold = tavox::core::hold;
namespace msg = tavox::core::replication::messages;
using tavox::core::node::NodeId;
using namespace std::chrono_literals;
using Instant = hold::Instant;

namespace {

NodeId id(std::string address, std::uint8_t fill) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(fill);
    return n;
}

const NodeId own = id("o:1", 1);
const NodeId a = id("a:1", 2);
const NodeId b = id("b:1", 3);
const Instant t0 = Instant{} + 1000s;

}  // namespace

TEST(Hold, AnOwnerCountsOnTwoPercentLess) {
    EXPECT_EQ(hold::counted(5s), 4900ms);
    EXPECT_EQ(hold::counted(0s), 0s);
    EXPECT_EQ(hold::counted(500ms), 490ms);
}

// A member's answer to a renewal covers this node from the instant the
// renewal went out for the span counted on; answers that touch or overlap
// make one unbroken stretch, and a renewal sent after a stretch ended starts
// a new one: what the member promised before the break no longer counts.
TEST(Hold, KeepingCountsUnbrokenStretches) {
    hold::Keeping k(own, 4s);
    EXPECT_TRUE(k.covers(own, t0, t0 + 100s));  // itself, always

    auto first = k.renew(7, t0);
    EXPECT_EQ(first.view, 7u);
    k.held(a, hold::Held{first.round, 7}, 7);
    // A vouch made at t0 (a promise to a prepare sent then) covers on its own
    // for the span, and with the stretch while it lasts.
    EXPECT_TRUE(k.covers(a, t0, t0 + 3s));
    EXPECT_FALSE(k.covers(a, t0, t0 + 4s));
    EXPECT_FALSE(k.covers(b, t0, t0 + 4s));

    auto second = k.renew(7, t0 + 3s);
    k.held(a, hold::Held{second.round, 7}, 7);
    EXPECT_TRUE(k.covers(a, t0, t0 + 6s));
    EXPECT_FALSE(k.covers(a, t0, t0 + 7s));

    // A renewal after the stretch ended: a break.
    auto third = k.renew(7, t0 + 8s);
    k.held(a, hold::Held{third.round, 7}, 7);
    EXPECT_FALSE(k.covers(a, t0, t0 + 9s));
    EXPECT_TRUE(k.covers(a, t0 + 8s, t0 + 9s));
    // A vouch made within the vouch span before the new stretch joins it.
    EXPECT_TRUE(k.covers(a, t0 + 5s, t0 + 11s));
    EXPECT_FALSE(k.covers(a, t0 + 3s, t0 + 11s));

    // An older answer arriving late joins the stretch it touches, and only it.
    auto fourth = k.renew(7, t0 + 10s);
    auto fifth = k.renew(7, t0 + 11s);
    k.held(a, hold::Held{fifth.round, 7}, 7);
    k.held(a, hold::Held{fourth.round, 7}, 7);
    EXPECT_TRUE(k.covers(a, t0 + 8s, t0 + 14s));
}

TEST(Hold, KeepingTakesOnlyAnswersOfItsRoundsInItsView) {
    hold::Keeping k(own, 4s);
    auto r = k.renew(7, t0);
    k.held(a, hold::Held{r.round, 8}, 7);       // the member's ring is another
    k.held(b, hold::Held{r.round, 7}, 8);       // this node's ring changed since
    k.held(a, hold::Held{r.round + 5, 7}, 7);   // a round never sent
    k.held(own, hold::Held{r.round, 7}, 7);     // itself: nothing to count
    EXPECT_FALSE(k.covers(a, t0 - 10s, t0 + 1s));
    EXPECT_FALSE(k.covers(b, t0 - 10s, t0 + 1s));
    EXPECT_EQ(k.size(), 0u);

    // A round older than the span counted on is forgotten once a new one goes.
    auto later = k.renew(7, t0 + 10s);
    k.held(a, hold::Held{r.round, 7}, 7);
    EXPECT_EQ(k.size(), 0u);
    k.held(a, hold::Held{later.round, 7}, 7);
    EXPECT_TRUE(k.covers(a, t0 + 10s, t0 + 11s));
    k.keep_only({own, b});
    EXPECT_FALSE(k.covers(a, t0 + 7s, t0 + 11s));
    EXPECT_EQ(k.size(), 0u);
}

// A member answers a renewal only while both place keys on the same ring,
// and bars others from the keys it promised a node for the span granted
// after it last heard from it; from itself, always.
TEST(Hold, GrantingStandsForTheSpanAfterItLastHeard) {
    hold::Granting g(own, 5s);
    EXPECT_FALSE(g.hold(a, hold::Hold{1, 8}, 7, t0));
    EXPECT_FALSE(g.stands(a, t0));
    auto answer = g.hold(a, hold::Hold{4, 7}, 7, t0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (hold::Held{4, 7}));
    EXPECT_TRUE(g.stands(a, t0 + 5s - 1ns));
    EXPECT_FALSE(g.stands(a, t0 + 5s));
    EXPECT_EQ(g.lapses(a), t0 + 5s);
    g.heard(a, t0 + 2s);
    g.heard(a, t0 + 1s);  // late news changes nothing
    EXPECT_EQ(g.lapses(a), t0 + 7s);
    EXPECT_TRUE(g.stands(own, t0 + 100s));
    EXPECT_FALSE(g.lapses(own));
    EXPECT_FALSE(g.hold(own, hold::Hold{1, 7}, 7, t0));
    g.keep_only({own, b});
    EXPECT_FALSE(g.stands(a, t0 + 3s));
}

// Whatever the clocks of an owner and a member do within the drift allowed,
// and however late messages arrive, the owner never counts on the member
// when the member no longer bars others: a property over random runs.
TEST(Hold, AnOwnerNeverCountsOnAMemberThatNoLongerBarsOthers) {
    std::mt19937_64 rng(7);
    for (int run = 0; run < 200; ++run) {
        std::uniform_real_distribution<double> rate(1.0 - hold::drift, 1.0 + hold::drift);
        const double owner_rate = rate(rng), member_rate = rate(rng);
        // Each clock reads its own instant for a real time in seconds.
        auto owner_at = [&](double real) { return t0 + std::chrono::nanoseconds(std::int64_t(real * owner_rate * 1e9)); };
        auto member_at = [&](double real) { return t0 + std::chrono::nanoseconds(std::int64_t(real * member_rate * 1e9)); };
        hold::Keeping k(own, hold::counted(2s));
        hold::Granting g(a, 2s);
        std::uniform_real_distribution<double> gap(0.0, 1.5), delay(0.0, 0.8);
        std::uniform_int_distribution<int> lost(0, 3);
        // The vouch: a prepare the owner sent at real time 0, the member heard at once.
        const Instant vouched = owner_at(0);
        g.heard(own, member_at(0));
        double now = 0;
        struct Flight { double arrives; std::uint64_t round; bool answer; };
        std::vector<Flight> flights;
        for (int step = 0; step < 40; ++step) {
            now += gap(rng);
            auto h = k.renew(1, owner_at(now));
            if (lost(rng)) flights.push_back({now + delay(rng), h.round, false});
            std::sort(flights.begin(), flights.end(), [](auto& x, auto& y) { return x.arrives < y.arrives; });
            std::vector<Flight> still;
            for (auto& f : flights) {
                if (f.arrives > now) {
                    still.push_back(f);
                } else if (!f.answer) {
                    if (g.hold(own, hold::Hold{f.round, 1}, 1, member_at(f.arrives)) && lost(rng))
                        still.push_back({f.arrives + delay(rng), f.round, true});
                } else {
                    k.held(a, hold::Held{f.round, 1}, 1);
                }
            }
            flights = std::move(still);
            // At many instants up to the next step: counted implies granted.
            for (double t = now; t < now + 1.5; t += 0.01) {
                if (k.covers(a, vouched, owner_at(t))) {
                    ASSERT_TRUE(g.stands(own, member_at(t))) << "run " << run << " at " << t;
                }
            }
        }
    }
}

// One prepare kept a key: a later epoch takes an earlier one's place and an
// earlier one is refused; each comes out once, by its key or when let go;
// the holder is asked again at most once a period; the oldest give way.
TEST(Hold, BarredKeepsOnePrepareAKeyWithinItsBounds) {
    hold::Barred barred(2, 1000);
    const msg::Epoch held{3, a};
    auto q = barred.keep(msg::Prepare{"t", "k", {5, b}}, b, held, t0);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q, (hold::Holding{"t", "k", held}));
    EXPECT_FALSE(barred.keep(msg::Prepare{"t", "k", {4, own}}, own, held, t0));
    EXPECT_TRUE(barred.keep(msg::Prepare{"t", "k", {6, own}}, own, held, t0 + 1s));
    EXPECT_EQ(barred.size(), 1u);
    EXPECT_EQ(barred.holders(), std::vector<NodeId>{a});

    EXPECT_TRUE(barred.ask_again(t0 + 1500ms, 1s).empty());
    auto again = barred.ask_again(t0 + 2s, 1s);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].first, a);
    EXPECT_TRUE(barred.ask_again(t0 + 2500ms, 1s).empty());

    auto kept = barred.take("t", "k");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->prepare.epoch, (msg::Epoch{6, own}));
    EXPECT_EQ(kept->from, own);
    EXPECT_FALSE(barred.take("t", "k"));

    // Past `limit` keys the oldest gives way; a name past `room` is not kept.
    barred.keep(msg::Prepare{"t", "k1", {5, b}}, b, held, t0);
    barred.keep(msg::Prepare{"t", "k2", {5, b}}, b, held, t0);
    barred.keep(msg::Prepare{"t", "k3", {5, b}}, b, held, t0);
    EXPECT_EQ(barred.size(), 2u);
    EXPECT_FALSE(barred.take("t", "k1"));
    EXPECT_FALSE(barred.keep(msg::Prepare{"t", std::string(2000, 'x'), {5, b}}, b, held, t0));
    auto freed = barred.take_if([](const hold::Barred::Kept& k) { return k.prepare.key == "k3"; });
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].prepare.key, "k3");
    EXPECT_EQ(barred.size(), 1u);
}

// A replica marks a key released only under the promise it still holds, and
// a new promise makes the release void.
TEST(Hold, AReleaseHoldsForItsOwnPromiseOnly) {
    tavox::core::replication::replica::Replica r(own, 1 << 20);
    ASSERT_TRUE(r.receive(msg::Request{msg::Prepare{"t", "k", {2, a}}}, false, a));
    EXPECT_FALSE(r.release("t", "k", {1, a}));
    EXPECT_FALSE(r.release("t", "other", {2, a}));
    EXPECT_TRUE(r.release("t", "k", {2, a}));
    EXPECT_TRUE(r.entry("t", "k")->released);
    ASSERT_TRUE(r.receive(msg::Request{msg::Prepare{"t", "k", {3, b}}}, false, b));
    EXPECT_FALSE(r.entry("t", "k")->released);
}
