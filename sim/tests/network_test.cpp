/*
 * Checks the simulated clock and the network that runs on it, in simulated time. The network tests
 * build a Clock from a fixed seed, hand it to a Network, add peers whose handlers log what reaches
 * them, and send messages. Deliveries are looked for only after run_until has moved the clock, so
 * a fault set between a send and the next run_until meets messages still in flight. The logs and
 * the network's counters are then compared with what the faults should leave.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavox/sim/network.hpp"

namespace {

using tavox::sim::clock::Clock;
using tavox::sim::network::Faults;
using tavox::sim::network::Network;
using tavox::sim::network::Peer;

TEST(Clock, RunsEventsInTimeOrderAndTiesInScheduleOrder) {
    Clock clock(1);
    std::vector<std::string> log;
    clock.at(2.0, [&] { log.push_back("b"); });
    clock.at(1.0, [&] { log.push_back("a"); });
    clock.at(2.0, [&] { log.push_back("c"); });
    // Its entry stays queued after the cancel; `step` finds the id gone from the scheduled set and
    // drops the entry without running it.
    auto gone = clock.at(1.5, [&] { log.push_back("cancelled"); });
    clock.cancel(gone);
    clock.run_until(5.0);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    // The last event is at 2.0, but `run_until` moves the clock on to its limit even when nothing
    // is left to run.
    EXPECT_EQ(clock.now(), 5.0);
}

TEST(Clock, PeriodicSeriesRunsUntilCancelled) {
    Clock clock(1);
    std::vector<double> at;
    auto series = clock.every(1.0, [&] { at.push_back(clock.now()); }, 0.5);
    clock.run_until(3.0);
    // The run at 3.5 is already queued here. When it comes due it finds the series gone, so it
    // neither calls the task nor plans another.
    clock.cancel(series);
    clock.run_until(10.0);
    EXPECT_EQ(at, (std::vector<double>{0.5, 1.5, 2.5}));
}

TEST(Clock, RunWhileStopsWhenDone) {
    Clock clock(1);
    int n = 0;
    clock.every(1.0, [&] { ++n; }, 1.0);
    // The condition is tested after each event, so the run ends at the third tick, at 3.0, well
    // before the limit.
    EXPECT_TRUE(clock.run_while([&] { return n < 3; }, 100.0));
    EXPECT_EQ(clock.now(), 3.0);
    // Ticks 4 to 10 bring n only to 10, so the limit ends this run: the answer is false and the
    // clock stands at 10.
    EXPECT_FALSE(clock.run_while([&] { return n < 1000; }, 10.0));
    EXPECT_EQ(clock.now(), 10.0);
}

TEST(Clock, KeepsNoIdOfEventsThatRanOrSeriesThatEnded) {
    Clock clock(1);
    std::vector<tavox::sim::clock::EventId> ran;
    for (int i = 0; i < 100; ++i) ran.push_back(clock.after(i, [] {}));
    auto series = clock.every(1.0, [] {}, 0.5);
    auto later = clock.at(1000.0, [] {});
    clock.run_until(200.0);
    for (auto id : ran) clock.cancel(id);  // each ran already
    // The series ran last at 199.5, so its event for 200.5 is still scheduled and keeps its own id
    // until it has run.
    clock.cancel(series);
    clock.cancel(123456789);  // never given
    clock.run_until(300.0);   // the series' last planned event runs and stops
    EXPECT_EQ(clock.kept(), 1u);  // `later` alone
    clock.cancel(later);
    EXPECT_EQ(clock.kept(), 0u);
    // The cancelled `later` still has its queue entry at 1000; running past that time is what
    // removes it.
    clock.run_until(2000.0);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(Clock, DrawsAreTheSameWithEveryStandardLibrary) {
    // Pinned: the clock draws these from seed 42 with its own arithmetic,
    // whatever the library's distributions would give.
    Clock clock(42);
    std::vector<double> draws;
    for (int i = 0; i < 3; ++i) draws.push_back(clock.uniform(2.0, 5.0));
    // All six values come from one stream of draws, so the order of the calls is pinned too. For
    // below(10), 2^64 mod 10 is 6, so raw draws under 6 are drawn again.
    for (int i = 0; i < 3; ++i) draws.push_back(double(clock.below(10)));
    EXPECT_EQ(draws, (std::vector<double>{4.2654665988636165, 3.9170941815640923, 4.2564356022440801, 2, 1, 8}));
}

TEST(Clock, BrokenArgumentsStopInEveryBuild) {
    Clock clock(1);
    // EXPECT_DEATH runs the statement in a child process, so this clock lives on for the next
    // check.
    EXPECT_DEATH(clock.below(0), "broken invariant: a draw below 0");
    EXPECT_DEATH(clock.every(0.0, [] {}, 0.0), "broken invariant: a periodic event");
}

struct Got {
    Peer from;
    int value;
    double at;
};

TEST(Network, DeliversInOrderPerPairWithDelay) {
    Clock clock(3);
    Network<int> net(clock, Faults{.delay_min = 0.01, .delay_max = 0.5});
    std::vector<Got> got;
    Peer a = net.add([](Peer, int) {});
    Peer b = net.add([&](Peer from, int v) { got.push_back({from, v, clock.now()}); });
    // All 50 leave at time 0 with room for different delays, so arrival in send order has to come
    // from the network keeping the pair's order.
    for (int i = 0; i < 50; ++i) {
        net.send(a, b, i, 10);
    }
    // Past the longest delay of 0.5, so every message has had time to arrive.
    clock.run_until(1.0);
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(got[i].value, i);
        EXPECT_EQ(got[i].from, a);
        EXPECT_GE(got[i].at, 0.01);
    }
    EXPECT_EQ(net.counters().sent, 50u);
    EXPECT_EQ(net.counters().delivered, 50u);
    EXPECT_EQ(net.counters().bytes_delivered, 500u);
}

TEST(Network, LossDropsAboutTheGivenShareAndIsReproducible) {
    // Each run builds its own clock and network, leaving the seed as the only thing that differs
    // between runs.
    auto run = [](std::uint64_t seed) {
        Clock clock(seed);
        Network<int> net(clock, Faults{.loss = 0.25});
        std::vector<int> got;
        Peer a = net.add([](Peer, int) {});
        Peer b = net.add([&](Peer, int v) { got.push_back(v); });
        for (int i = 0; i < 2000; ++i) {
            net.send(a, b, i);
        }
        clock.run_until(1.0);
        EXPECT_EQ(net.counters().lost + net.counters().delivered, 2000u);
        return got;
    };
    auto first = run(9);
    // A loss of 0.25 leaves about 1500 of 2000; the bounds allow 200 either way, about ten
    // standard deviations.
    EXPECT_GT(first.size(), 1300u);
    EXPECT_LT(first.size(), 1700u);
    EXPECT_EQ(first, run(9));
    EXPECT_NE(first, run(10));
}

TEST(Network, PartitionsCutBetweenGroupsAndHeal) {
    Clock clock(5);
    Network<int> net(clock);
    std::vector<std::vector<int>> got(4);
    for (int i = 0; i < 4; ++i) {
        // `i` is captured by value because the handler runs long after this loop has ended. The
        // sends below count on peers being numbered from 0 in the order added.
        net.add([&got, i](Peer, int v) { got[i].push_back(v); });
    }
    net.partition({{0, 1}, {2}});  // 3 is in no group
    net.send(0, 1, 1);
    net.send(0, 2, 2);
    net.send(2, 2, 3);
    net.send(3, 0, 4);
    clock.run_until(1.0);
    EXPECT_EQ(got[1], std::vector<int>{1});
    EXPECT_EQ(got[2], std::vector<int>{3});
    EXPECT_TRUE(got[0].empty());
    // The two are 0 to 2, across groups, and 3 to 0, from a peer outside every group. A peer's
    // message to itself passes.
    EXPECT_EQ(net.counters().cut, 2u);

    // A partition that starts while a message is in flight drops it.
    net.heal();
    net.send(0, 2, 5);
    net.partition({{0}, {2}});
    clock.run_until(2.0);
    EXPECT_EQ(got[2], std::vector<int>{3});
    net.heal();
    net.send(0, 2, 6);
    clock.run_until(3.0);
    EXPECT_EQ(got[2], (std::vector<int>{3, 6}));
}

TEST(Network, CrashDropsTrafficAndInFlightMessagesAcrossARestart) {
    Clock clock(6);
    // Equal bounds fix the delay at 0.1, so message 1 is still under way at the crash and would
    // come due only after the restart.
    Network<int> net(clock, Faults{.delay_min = 0.1, .delay_max = 0.1});
    std::vector<int> got;
    Peer a = net.add([](Peer, int) {});
    Peer b = net.add([&](Peer, int v) { got.push_back(v); });
    net.send(a, b, 1);
    net.crash(b);
    net.send(a, b, 2);
    net.restart(b);
    clock.run_until(1.0);
    EXPECT_TRUE(got.empty());
    net.send(a, b, 3);
    clock.run_until(2.0);
    EXPECT_EQ(got, std::vector<int>{3});
    // One for the message in flight at the crash, one for the message sent while the peer was
    // down.
    EXPECT_EQ(net.counters().down, 2u);
}

TEST(Network, ACutStopsOneDirectionOfOneLink) {
    Clock clock(7);
    Network<int> net(clock);
    std::vector<std::vector<int>> got(3);
    for (int i = 0; i < 3; ++i) {
        net.add([&got, i](Peer, int v) { got[i].push_back(v); });
    }
    net.cut(0, 1);
    net.send(0, 1, 1);  // cut
    net.send(1, 0, 2);  // the other way carries
    net.send(0, 2, 3);  // and so does every other link
    clock.run_until(1.0);
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[0], std::vector<int>{2});
    EXPECT_EQ(got[2], std::vector<int>{3});
    EXPECT_FALSE(net.reach(0, 1));
    EXPECT_TRUE(net.reach(1, 0));
    net.restore(0, 1);
    net.send(0, 1, 4);
    clock.run_until(2.0);
    EXPECT_EQ(got[1], std::vector<int>{4});
    EXPECT_EQ(net.counters().cut, 1u);
}

// What a cut held arrives once the link carries again, after messages sent
// since, and some of it twice.
TEST(Network, HeldMessagesArriveAfterTheReconnectOutOfOrderAndSomeTwice) {
    Clock clock(8);
    Network<int> net(clock, Faults{.delay_min = 0.01, .delay_max = 0.05, .hold = 1.0, .duplicate = 0.5});
    std::vector<int> got;
    Peer a = net.add([](Peer, int) {});
    Peer b = net.add([&](Peer, int v) { got.push_back(v); });
    net.cut(a, b);
    for (int i = 0; i < 20; ++i) net.send(a, b, i);
    clock.run_until(1.0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(net.counters().held, 20u);
    net.send(b, a, 0);
    net.restore(a, b);
    for (int i = 100; i < 120; ++i) net.send(a, b, i);
    clock.run_until(2.0);
    std::vector<int> sorted = got;
    // `unique` drops only adjacent repeats, hence the sort, done on a copy because the arrival
    // order is checked below. The 40 distinct values are 20 held and 20 sent after the restore, so
    // none was lost.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted.size(), 40u);
    EXPECT_GT(got.size(), 40u);
    EXPECT_EQ(got.size(), 40u + net.counters().doubled);
    // Values were sent in ascending order, so a sorted log would mean the held ones had not been
    // overtaken.
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
    // A crash drops what is held for the peer.
    net.cut(a, b);
    net.send(a, b, 999);
    net.crash(b);
    net.restart(b);
    net.heal();
    clock.run_until(3.0);
    EXPECT_EQ(std::count(got.begin(), got.end(), 999), 0);
}

}  // namespace
