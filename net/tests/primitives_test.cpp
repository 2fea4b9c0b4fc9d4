#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "run.hpp"
#include "tavox/net/channel.hpp"
#include "tavox/net/deadline.hpp"
#include "tavox/net/detail/ring.hpp"
#include "tavox/net/notify.hpp"
#include "tavox/net/oneshot.hpp"
#include "tavox/net/select.hpp"
#include "tavox/net/spawn.hpp"
#include "tavox/net/watch.hpp"

using namespace tavox::net;
using asio::awaitable;
using namespace std::chrono_literals;

TEST(Channel, ManyProducersKeepTheirOrderAndTheEndIsSeen) {
    constexpr int producers = 4, each = 20000;
    auto got = tavox::test::run([](asio::any_io_executor) -> awaitable<std::vector<int>> {
        auto [tx, rx] = channel::make<std::pair<int, int>>();
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([p, tx = tx] {
                // Half the producers hand on runs of values at once.
                if (p % 2 == 0) {
                    for (int i = 0; i < each; ++i) EXPECT_TRUE(tx.send({p, i}));
                    return;
                }
                for (int i = 0, run = 1; i < each; i += run, run = run % 37 + 1) {
                    int n = std::min(run, each - i);
                    EXPECT_TRUE(tx.send_each(std::size_t(n), [&](std::size_t k) { return std::pair{p, i + int(k)}; }));
                }
            });
        tx = {};
        std::vector<int> next(producers, 0);
        int count = 0;
        while (auto v = co_await rx.recv()) {
            EXPECT_EQ(v->second, next[v->first]++);
            ++count;
        }
        for (auto& t : threads) t.join();
        co_return std::vector<int>{count};
    });
    EXPECT_EQ(got[0], producers * each);
}

TEST(Channel, SendAfterTheReceiverIsGoneFailsAndWeakSendersDoNotKeepItOpen) {
    auto [tx, rx] = channel::make<int>();
    auto weak = tx.weak();
    ASSERT_TRUE(weak.upgrade());
    EXPECT_TRUE(tx.send(1));
    rx.close();
    EXPECT_FALSE(tx.send(2));
    int made = 0;
    EXPECT_FALSE(tx.send_each(3, [&](std::size_t) { return ++made; }));
    EXPECT_EQ(made, 0);
    tx = {};
    EXPECT_FALSE(weak.upgrade());
}

// The ring behind the channels against a deque, through growth with the
// items wrapped around the buffer's end, trades of buffers and a release;
// long texts, so that a lost or doubly destroyed item shows under ASan.
TEST(Channel, TheRingKeepsOrderThroughGrowthWrapAndTrades) {
    struct Step {
        int pushes, pops;
    };
    const std::vector<std::vector<Step>> cases = {
        {{1, 1}, {1, 0}, {0, 1}},
        {{16, 0}, {0, 16}, {16, 0}},             // full, then refilled from its start
        {{10, 0}, {0, 7}, {13, 0}, {1, 0}},      // wrapped, then grown while wrapped
        {{12, 0}, {0, 11}, {40, 0}, {0, 41}},    // grown twice from a wrapped head
        {{300, 0}, {0, 150}, {200, 0}, {0, 350}},
        {{5, 3}, {5, 3}, {5, 3}, {5, 3}, {5, 3}, {5, 3}, {0, 12}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        detail::Ring<std::string> ring;
        std::deque<std::string> model;
        int next = 0;
        for (const auto& step : cases[c]) {
            for (int i = 0; i < step.pushes; ++i, ++next) {
                auto text = std::string(40, 'x') + std::to_string(next);
                model.push_back(text);
                ring.push_back(std::move(text));
            }
            for (int i = 0; i < step.pops; ++i) {
                ASSERT_FALSE(ring.empty()) << "case " << c;
                EXPECT_EQ(ring.front(), model.front()) << "case " << c;
                ring.pop_front();
                model.pop_front();
            }
            ASSERT_EQ(ring.size(), model.size()) << "case " << c;
            ASSERT_GE(ring.capacity(), ring.size()) << "case " << c;
            // A trade there and back keeps every item where it was.
            detail::Ring<std::string> other;
            other.swap(ring);
            ring = std::move(other);
            ASSERT_EQ(ring.size(), model.size()) << "case " << c;
            if (!model.empty()) {
                EXPECT_EQ(ring.front(), model.front()) << "case " << c;
            }
        }
        while (!model.empty()) {
            EXPECT_EQ(ring.front(), model.front()) << "case " << c;
            ring.pop_front();
            model.pop_front();
        }
        EXPECT_TRUE(ring.empty());
        ring.push_back("kept until the release");
        ring.release();
        EXPECT_TRUE(ring.empty());
        EXPECT_EQ(ring.capacity(), 0u);
    }
}

// Two channels made with one Notify: a waiter on it wakes for either, then
// finds the value with try_recv.
TEST(Channel, ChannelsSharingANotifyWakeOneWaiter) {
    auto got = tavox::test::run([](asio::any_io_executor) -> awaitable<std::vector<int>> {
        notify::Notify ready;
        auto [a_tx, a_rx] = channel::make<int>(ready);
        auto [b_tx, b_rx] = channel::make<int>(ready);
        std::vector<int> out;
        std::thread t([b = b_tx, a = a_tx] {
            b.send(2);
            a.send(1);
        });
        while (out.size() < 2) {
            bool any = false;
            for (auto* rx : {&a_rx, &b_rx})
                while (auto v = rx->try_recv()) out.push_back(*v), any = true;
            if (!any) co_await ready.wait();
        }
        t.join();
        std::sort(out.begin(), out.end());
        co_return out;
    });
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Oneshot, ValueOrDroppedSender) {
    auto r = tavox::test::run([](asio::any_io_executor ex) -> awaitable<std::vector<int>> {
        auto [tx, rx] = oneshot::make<int>();
        std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
        auto a = co_await rx.recv();
        t.join();
        auto [tx2, rx2] = oneshot::make<int>();
        spawn::spawn(ex, [](oneshot::Sender<int> s) -> awaitable<void> {
            (void)s;  // dropped unsent
            co_return;
        }(std::move(tx2)));
        auto b = co_await rx2.recv();
        co_return std::vector<int>{a.value_or(-1), b.has_value() ? 1 : 0};
    });
    EXPECT_EQ(r, (std::vector<int>{7, 0}));
}

TEST(Notify, KeepsOnePermitAndCoalesces) {
    auto n = tavox::test::run([](asio::any_io_executor) -> awaitable<int> {
        notify::Notify wake;
        wake.notify();
        wake.notify();
        co_await wake.wait();  // the kept permit
        // The second notification coalesced: a wait now would block.
        bool woke = co_await deadline::within(10ms, wake.wait());
        co_return woke ? 1 : 0;
    });
    EXPECT_EQ(n, 0);
}

TEST(Watch, EveryWaiterSeesTheValue) {
    auto n = tavox::test::run([](asio::any_io_executor ex) -> awaitable<int> {
        watch::Watch<int> w(0);
        std::atomic<int> seen{0};
        std::vector<spawn::Handle> tasks;
        for (int i = 0; i < 8; ++i)
            tasks.push_back(spawn::spawn(ex, [](watch::Watch<int> w, std::atomic<int>& seen) -> awaitable<void> {
                seen += co_await w.until([](int v) { return v >= 3; });
            }(w, seen)));
        w.set(1);
        w.set(3);
        for (auto& t : tasks) co_await t.done();
        co_return seen.load();
    });
    EXPECT_EQ(n, 24);
}

TEST(Select, FirstFinisherWinsAndTheOthersAreCancelled) {
    auto r = tavox::test::run([](asio::any_io_executor) -> awaitable<std::vector<int>> {
        watch::Flag never;
        notify::Notify ready;
        ready.notify();
        bool cancelled = false;
        auto waits = [&]() -> awaitable<void> {
            try {
                co_await never.wait();
            } catch (...) {
                cancelled = true;
                throw;
            }
        };
        auto a = co_await select::first(waits(), ready.wait());
        // Both ready: the earlier branch wins.
        ready.notify();
        watch::Flag set;
        set.set();
        auto b = co_await select::first(set.wait(), ready.wait());
        co_return std::vector<int>{int(a), cancelled ? 1 : 0, int(b)};
    });
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 0);
}

TEST(Deadline, StepWithinAndPast) {
    auto r = tavox::test::run([](asio::any_io_executor) -> awaitable<std::vector<int>> {
        auto quick = []() -> awaitable<int> { co_return 5; };
        auto a = co_await deadline::within(std::chrono::hours(1), quick());
        watch::Flag never;
        auto b = co_await deadline::within(1ms, never.wait());
        // A deadline that cannot be represented is none.
        auto c = co_await deadline::within(std::chrono::nanoseconds::max(), quick());
        co_return std::vector<int>{a.value_or(-1), b ? 1 : 0, c.value_or(-1)};
    });
    EXPECT_EQ(r, (std::vector<int>{5, 0, 5}));
}

TEST(Spawn, AbortStopsATaskAndTheCountReturns) {
    auto before = spawn::live();
    auto r = tavox::test::run([](asio::any_io_executor ex) -> awaitable<int> {
        watch::Flag never;
        std::atomic<int> ended{0};
        std::vector<spawn::Handle> tasks;
        for (int i = 0; i < 10; ++i)
            tasks.push_back(spawn::spawn(ex, [](watch::Flag f, std::atomic<int>& ended) -> awaitable<void> {
                try {
                    co_await f.wait();
                } catch (...) {
                    ++ended;
                    throw;
                }
            }(never, ended)));
        for (auto& t : tasks) t.abort();
        for (auto& t : tasks) co_await t.done();
        co_return ended.load();
    });
    EXPECT_EQ(r, 10);
    EXPECT_EQ(spawn::live(), before);
}

TEST(Spawn, TheEndedHookLearnsHowEachTaskEnded) {
    // Returned, threw, aborted: the hook runs for each, with what ended it,
    // before `done()` completes.
    auto r = tavox::test::run([](asio::any_io_executor ex) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> seen(3);
        auto hook = [&seen](std::size_t i) {
            return [&seen, i](std::exception_ptr e) {
                if (!e) {
                    seen[i] = "returned";
                    return;
                }
                try {
                    std::rethrow_exception(e);
                } catch (const std::system_error& error) {
                    seen[i] = error.code() == std::errc::operation_canceled ? "aborted" : error.what();
                } catch (const std::exception& error) {
                    seen[i] = error.what();
                }
            };
        };
        watch::Flag never;
        std::vector<spawn::Handle> tasks;
        tasks.push_back(spawn::spawn(ex, []() -> awaitable<void> { co_return; }(), hook(0)));
        tasks.push_back(spawn::spawn(
            ex, []() -> awaitable<void> {
                co_await deadline::sleep(1ms);
                throw std::runtime_error("thrown");
            }(),
            hook(1)));
        tasks.push_back(spawn::spawn(ex, [](watch::Flag f) -> awaitable<void> { co_await f.wait(); }(never), hook(2)));
        tasks[2].abort();
        for (auto& t : tasks) co_await t.done();
        co_return seen;
    });
    EXPECT_EQ(r, (std::vector<std::string>{"returned", "thrown", "aborted"}));
}

// A task waiting on any of these belongs to the context it runs on: destroying
// the context destroys the task, and what its frame holds, there and then.
TEST(Wake, AWaitingTaskGoesWithItsContext) {
    notify::Notify notify;
    auto [tx, rx] = channel::make<int>();
    auto [once_tx, once_rx] = oneshot::make<int>();
    watch::Flag flag;
    std::weak_ptr<int> held;
    {
        asio::io_context ctx;
        auto token = std::make_shared<int>(0);
        held = token;
        auto keep = [](std::shared_ptr<int>, awaitable<void> wait) -> awaitable<void> { co_await std::move(wait); };
        auto start = [&](awaitable<void> wait) { asio::co_spawn(ctx, keep(token, std::move(wait)), asio::detached); };
        start(notify.wait());
        start([](channel::Receiver<int>& rx) -> awaitable<void> { co_await rx.recv(); }(rx));
        start([](oneshot::Receiver<int>& rx) -> awaitable<void> { co_await rx.recv(); }(once_rx));
        start(flag.wait());
        token.reset();
        ctx.poll();  // every task is now waiting
        ASSERT_FALSE(held.expired());
    }
    EXPECT_TRUE(held.expired());
    // The primitives outlive the context and still work.
    notify.notify();
    EXPECT_TRUE(tx.send(1));
    EXPECT_EQ(rx.try_recv(), 1);
}

// A context's teardown drops the pending operations of its waits first and
// destroys the waiting tasks afterwards, the tasks on strands before the
// others. A task destroyed in between may signal as it goes: here the last
// sender of a channel, held by a task on a strand (as a connection's reader
// holds the endpoint's), while the receiver waits on the context itself (as
// a node task does). The signal must skip the wait it dropped.
TEST(Wake, TheLastSenderGoingInATeardownSkipsTheDroppedReceive) {
    auto [tx, rx] = channel::make<int>();
    std::weak_ptr<int> held;
    {
        asio::io_context ctx;
        auto strand = asio::make_strand(ctx);  // strands first, as in the transport
        auto token = std::make_shared<int>(0);
        held = token;
        asio::co_spawn(ctx, [](channel::Receiver<int>& rx) -> awaitable<void> { co_await rx.recv(); }(rx),
                       asio::detached);
        notify::Notify never;
        asio::co_spawn(strand,
                       [](channel::Sender<int>, notify::Notify never, std::shared_ptr<int>) -> awaitable<void> {
                           co_await never.wait();
                       }(std::move(tx), never, std::move(token)),
                       asio::detached);
        ctx.poll();  // both wait now
        ASSERT_FALSE(held.expired());
    }
    EXPECT_TRUE(held.expired());
    // The receiver outlives the context and sees the end of its senders.
    asio::io_context ctx;
    bool ended = false;
    asio::co_spawn(ctx, [](channel::Receiver<int>& rx, bool& ended) -> awaitable<void> {
        ended = !co_await rx.recv();
    }(rx, ended), asio::detached);
    ctx.poll();
    EXPECT_TRUE(ended);
}
