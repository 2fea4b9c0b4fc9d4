// The node task's wake-up for commands: commands sent from many threads while
// the task keeps falling asleep are each taken at once, none waiting for a
// timer to wake the task by chance.
#include "harness.hpp"

#include <barrier>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

using namespace tavox;
using namespace tavox::test;

namespace {

// A lone member whose timers all lie an hour away: once idle, its node task
// wakes only for what it is sent.
Cluster sleepy() {
    auto c = Cluster::at("127.0.0.1:0");
    c.heartbeat = std::chrono::hours(1);
    c.suspect_after = std::chrono::hours(2);
    c.dead_after = std::chrono::hours(3);
    c.anti_entropy = std::chrono::hours(1);
    c.graft_after = std::chrono::hours(1);
    c.shuffle_every = std::chrono::hours(1);
    c.codecs = std::vector<net::compress::Name>{};
    return c;
}

const Kind kind{"t", std::nullopt, std::nullopt, 1, false, core::replication::owner::Level::majority};

}  // namespace

// Threads of their own (none of them a transport thread) ask placements in
// rounds: each sends one ask at the same moment as the others, waits for its
// answer, and waits for the others before the next round. The task is asleep
// at the start of every round and falls asleep amid the round's asks. A
// wake-up lost in a race between a sender and the task falling asleep leaves
// an ask unanswered for an hour: no later ask of its round rings the task.
class NodeBell : public ::testing::TestWithParam<int> {};

TEST_P(NodeBell, CommandsFromOtherThreadsEachWakeTheSleepingTask) {
    Threads transport;
    auto host = std::make_shared<Host>();
    auto started = transport.wait(Running::start(sleepy(), {kind}, host, true));
    ASSERT_TRUE(started.has_value()) << started.error().text;
    Running running = std::move(*started);
    const Node node = running.node();

    const int senders = GetParam();
    // Many rounds for a lone sender, whose race with the task is the narrowest.
    const int rounds = 12'000 / senders;
    std::barrier round(senders);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::future<int>> answered;
    for (int t = 0; t < senders; ++t) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
        answered.push_back(asio::co_spawn(
            *contexts.back(),
            [](Node node, int t, int rounds, std::barrier<>& round) -> asio::awaitable<int> {
                int right = 0;
                for (int i = 0; i < rounds; ++i) {
                    // Blocks this sender's own thread, which runs nothing else.
                    round.arrive_and_wait();
                    auto placed = co_await node.placed("t", "k" + std::to_string(t * rounds + i));
                    if (placed.owner == node.id()) ++right;
                }
                co_return right;
            }(node, t, rounds, round),
            asio::use_future));
    }
    std::vector<std::thread> threads;
    for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });

    bool all = true;
    auto until = Clock::now() + 60s;
    for (auto& a : answered) all = a.wait_until(until) == std::future_status::ready && all;
    EXPECT_TRUE(all) << "an ask stayed unanswered: the node task slept through its command";
    // Ending the task drops what it still holds, answered with nothing, so
    // that the senders finish either way.
    transport.wait(Running::crash(std::move(running)));
    for (auto& thread : threads) thread.join();
    if (!all) return;
    for (auto& a : answered) EXPECT_EQ(a.get(), rounds);
}

// One sender races the task only as it falls asleep after the answer; two
// race each other too; eight crowd it.
INSTANTIATE_TEST_SUITE_P(Senders, NodeBell, ::testing::Values(1, 2, 8));
