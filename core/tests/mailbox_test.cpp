#include "tavox/core/mailbox.hpp"

#include <gtest/gtest.h>

#include <limits>

using tavox::core::mailbox::Absent;
using tavox::core::mailbox::Declined;
using tavox::core::mailbox::Deliver;
using tavox::core::mailbox::Mailbox;
using tavox::core::mailbox::Parked;
using tavox::core::mailbox::Put;
using tavox::core::mailbox::Queued;
using tavox::core::mailbox::Unparked;
using tavox::core::mailbox::Withdrawal;
using tavox::core::mailbox::Withdrawn;
using tavox::core::node::Entity;
using tavox::core::node::NodeId;
using tavox::core::node::Reply;
using tavox::core::node::Target;

namespace {

Target reply(std::int64_t id) { return Reply{NodeId{"n:1", {}}, id}; }

// An ask answered at reply(id), or a tell when id is 0; the message names it.
Deliver msg(std::int64_t id, std::uint8_t body = 0) {
    Deliver d{"m:A", "k", {body}, std::nullopt, {}};
    if (id) d.reply = reply(id);
    return d;
}

std::vector<Target> replies(std::initializer_list<std::int64_t> ids) {
    std::vector<Target> out;
    for (auto id : ids) out.push_back(reply(id));
    return out;
}

}  // namespace

TEST(Mailbox, UnboundedAlwaysQueues) {
    for (bool wait : {false, true}) {
        Mailbox m(std::nullopt, wait);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(m.put(msg(i + 1)), Put(Queued{}));
        EXPECT_EQ(m.size(), 100u);
        EXPECT_FALSE(m.full());
    }
}

TEST(Mailbox, BoundDeclines) {
    Mailbox m(2, false);
    EXPECT_EQ(m.put(msg(1)), Put(Queued{}));
    EXPECT_EQ(m.put(msg(0, 7)), Put(Queued{}));
    EXPECT_EQ(m.put(msg(3, 9)), Put(Declined{msg(3, 9)}));
    EXPECT_EQ(m.put(msg(0, 4)), Put(Declined{msg(0, 4)}));
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.parked(), 0u);
    // A declined delivery takes no number.
    EXPECT_EQ(m.next(), 2u);
}

TEST(Mailbox, WaitParksAsksOnly) {
    Mailbox m(1, true);
    EXPECT_EQ(m.put(msg(1)), Put(Queued{}));
    EXPECT_EQ(m.put(msg(2)), Put(Parked{}));
    EXPECT_EQ(m.put(msg(0, 5)), Put(Declined{msg(0, 5)}));
    // The same target parks twice; nobody checks.
    EXPECT_EQ(m.put(msg(2)), Put(Parked{}));
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.parked(), 2u);
    EXPECT_EQ(m.next(), 1u);
}

TEST(Mailbox, ParkedAskersAreBoundedAndThenDeclined) {
    Mailbox m(2, true);
    const auto limit = 2 * tavox::core::mailbox::parked_per_slot;
    ASSERT_EQ(m.put(msg(1)), Put(Queued{}));
    ASSERT_EQ(m.put(msg(2)), Put(Queued{}));
    for (std::size_t i = 0; i < limit; ++i) ASSERT_EQ(m.put(msg(std::int64_t(i) + 3)), Put(Parked{})) << i;
    EXPECT_EQ(m.put(msg(-1, 8)), Put(Declined{msg(-1, 8)}));
    EXPECT_EQ(m.parked(), limit);
    // A take wakes one asker and frees its place: the next one parks again.
    EXPECT_EQ(m.take().wake, replies({3}));
    EXPECT_EQ(m.put(msg(-2)), Put(Queued{}));
    EXPECT_EQ(m.put(msg(-3)), Put(Parked{}));
    EXPECT_EQ(m.put(msg(-4)), Put(Declined{msg(-4)}));
    EXPECT_EQ(m.parked(), limit);
    // However large the bound, the limit does not wrap around.
    const auto most = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(Mailbox(most, true).parked_limit(), most);
    EXPECT_EQ(Mailbox(std::nullopt, true).parked_limit(), 0u);
}

// A script of operations with what each gives and the sequence numbers after it.
TEST(Mailbox, Sequences) {
    struct Step {
        enum Op { Put_, Take, Withdraw, Drain } op;
        std::int64_t id;  // the delivery's reply id for a put (0: a tell), the target for a withdraw
        // A put's result, a take's delivery id (-1: none), a withdrawal's variant.
        std::int64_t result;
        std::vector<Target> wake;
        std::size_t size;
        std::uint64_t next;
        std::optional<std::uint64_t> oldest;
    };
    enum { queued = 0, declined = 1, parked = 2, withdrawn = 0, unparked = 1, absent = 2, none = -1 };
    const std::vector<Step> script = {
        {Step::Put_, 1, queued, {}, 1, 1, 0},
        {Step::Put_, 2, queued, {}, 2, 2, 0},
        {Step::Put_, 3, parked, {}, 2, 2, 0},
        {Step::Put_, 4, parked, {}, 2, 2, 0},
        {Step::Put_, 0, declined, {}, 2, 2, 0},
        // A take frees one slot and wakes the oldest parked asker.
        {Step::Take, 0, 1, replies({3}), 1, 2, 1},
        {Step::Put_, 5, queued, {}, 2, 3, 1},
        // Withdrawing a queued delivery frees a slot the same way.
        {Step::Withdraw, 5, withdrawn, replies({4}), 1, 3, 1},
        {Step::Withdraw, 5, absent, {}, 1, 3, 1},
        {Step::Put_, 6, queued, {}, 2, 4, 1},
        {Step::Put_, 7, parked, {}, 2, 4, 1},
        {Step::Withdraw, 7, unparked, {}, 2, 4, 1},
        {Step::Put_, 8, parked, {}, 2, 4, 1},
        {Step::Put_, 9, parked, {}, 2, 4, 1},
        {Step::Take, 0, 2, replies({8}), 1, 4, 3},
        {Step::Take, 0, 6, replies({9}), 0, 4, std::nullopt},
        {Step::Take, 0, none, {}, 0, 4, std::nullopt},
        {Step::Put_, 10, queued, {}, 1, 5, 4},
        {Step::Put_, 11, queued, {}, 2, 6, 4},
        {Step::Put_, 12, parked, {}, 2, 6, 4},
        {Step::Drain, 0, 0, replies({12}), 0, 6, std::nullopt},
        // Drained, the mailbox stays usable and keeps counting.
        {Step::Put_, 13, queued, {}, 1, 7, 6},
    };
    Mailbox m(2, true);
    int line = 0;
    for (const auto& s : script) {
        ++line;
        switch (s.op) {
            case Step::Put_: {
                auto d = msg(s.id);
                auto got = m.put(d);
                ASSERT_EQ(got.index(), std::size_t(s.result)) << "line " << line;
                if (s.result == declined) {
                    EXPECT_EQ(std::get<Declined>(got).delivery, d);
                }
                break;
            }
            case Step::Take: {
                auto got = m.take();
                if (s.result == none) {
                    EXPECT_FALSE(got.delivery) << "line " << line;
                } else {
                    ASSERT_TRUE(got.delivery) << "line " << line;
                    EXPECT_EQ(got.delivery->reply, reply(s.result)) << "line " << line;
                }
                EXPECT_EQ(got.wake, s.wake) << "line " << line;
                break;
            }
            case Step::Withdraw: {
                auto got = m.withdraw(reply(s.id));
                ASSERT_EQ(got.index(), std::size_t(s.result)) << "line " << line;
                if (s.result == withdrawn) {
                    EXPECT_EQ(std::get<Withdrawn>(got).wake, s.wake) << "line " << line;
                }
                break;
            }
            case Step::Drain: {
                auto got = m.drain();
                EXPECT_EQ(got.parked, s.wake) << "line " << line;
                ASSERT_EQ(got.deliveries.size(), 2u);
                EXPECT_EQ(got.deliveries[0].reply, reply(10));
                EXPECT_EQ(got.deliveries[1].reply, reply(11));
                break;
            }
        }
        EXPECT_EQ(m.size(), s.size) << "line " << line;
        EXPECT_EQ(m.next(), s.next) << "line " << line;
        EXPECT_EQ(m.oldest(), s.oldest) << "line " << line;
    }
}

TEST(Mailbox, TakeFromEmptyWakesEveryParked) {
    Mailbox m(1, true);
    EXPECT_EQ(m.put(msg(1)), Put(Queued{}));
    EXPECT_EQ(m.put(msg(2)), Put(Parked{}));
    EXPECT_EQ(m.put(msg(3)), Put(Parked{}));
    auto first = m.take();
    EXPECT_EQ(first.delivery, msg(1));
    EXPECT_EQ(first.wake, replies({2}));
    auto second = m.take();
    EXPECT_FALSE(second.delivery);
    EXPECT_EQ(second.wake, replies({3}));
    EXPECT_EQ(m.parked(), 0u);

    Mailbox empty(std::nullopt, false);
    auto none = empty.take();
    EXPECT_FALSE(none.delivery);
    EXPECT_TRUE(none.wake.empty());
}

TEST(Mailbox, Withdraw) {
    // A target with a queued delivery that is also parked: the queued one goes
    // and the oldest parked target wakes, here the same target.
    Mailbox m(1, true);
    m.put(msg(1));
    m.put(msg(1));
    EXPECT_EQ(m.withdraw(reply(1)), Withdrawal(Withdrawn{replies({1})}));
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.parked(), 0u);

    // Parked twice: only the oldest occurrence goes.
    Mailbox p(1, true);
    p.put(msg(1));
    p.put(msg(2));
    p.put(msg(3));
    p.put(msg(2));
    EXPECT_EQ(p.withdraw(reply(2)), Withdrawal(Unparked{}));
    EXPECT_EQ(p.drain().parked, replies({3, 2}));

    // Only the first matching queued delivery goes; the rest keep their order.
    Mailbox q(std::nullopt, false);
    q.put(msg(1, 1));
    q.put(msg(2, 2));
    q.put(msg(1, 3));
    q.put(msg(0, 4));
    EXPECT_EQ(q.withdraw(reply(1)), Withdrawal(Withdrawn{}));
    auto rest = q.drain().deliveries;
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0], msg(2, 2));
    EXPECT_EQ(rest[1], msg(1, 3));
    EXPECT_EQ(rest[2], msg(0, 4));

    // Nobody uses the target: nothing changes. An entity target never matches a reply.
    Mailbox n(1, true);
    n.put(msg(1));
    n.put(msg(2));
    EXPECT_EQ(n.withdraw(reply(9)), Withdrawal(Absent{}));
    EXPECT_EQ(n.withdraw(Entity{"m:A", "k"}), Withdrawal(Absent{}));
    EXPECT_EQ(n.withdraw(Target(Reply{NodeId{"n:2", {}}, 1})), Withdrawal(Absent{}));
    EXPECT_EQ(n.size(), 1u);
    EXPECT_EQ(n.parked(), 1u);
}

TEST(Mailbox, Drain) {
    Mailbox m(3, true);
    for (int i = 1; i <= 5; ++i) m.put(msg(i));
    auto d = m.drain();
    ASSERT_EQ(d.deliveries.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.deliveries[i], msg(i + 1));
    EXPECT_EQ(d.parked, replies({4, 5}));
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.parked(), 0u);
    EXPECT_FALSE(m.oldest());
    EXPECT_EQ(m.put(msg(6)), Put(Queued{}));
    EXPECT_EQ(m.oldest(), 3u);
}
