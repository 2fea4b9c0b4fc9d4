/*
 * Tests a semaphore that leases permits for a time and queues requests it can't grant yet.
 * Requests are served strictly in line, so a small one waits behind a larger one. Time comes in as
 * the second argument of send and timer, which makes lapses and deadlines exact, and the key's
 * wake shows when the body next wants a timer. Most tests keep one key through a story, so the
 * steps depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "collections/semaphore.hpp"
#include "pack.hpp"

using namespace tavox::test;
namespace c = tavox::py::collections;

namespace {

// A fresh state has capacity 0 and grants nothing, so tests that need permits start from this one.
c::Fields capacity(std::int64_t n) {
    c::semaphore::State s;
    s.capacity = n;
    return c::semaphore::saved(s);
}

tavox::core::bytes::Bytes acquire(const char* lease, std::int64_t n, double ttl, std::int64_t reply) {
    return msg("Acquire", {{"lease_id", lease}, {"n", n}, {"ttl", ttl}, {"reply_to", asker(reply)}});
}

// This overload adds wait: 0.0 asks for a grant at once or a denial, a positive number sets a
// deadline, and nullptr sends nil, which waits without one. The shorter overload leaves the field
// out.
tavox::core::bytes::Bytes acquire(const char* lease, std::int64_t n, double ttl, P wait, std::int64_t reply) {
    return msg("Acquire", {{"lease_id", lease}, {"n", n}, {"ttl", ttl}, {"wait", wait}, {"reply_to", asker(reply)}});
}

// Carries a reply target, yet a release is not answered; a reply would show up as r99.
tavox::core::bytes::Bytes release(const char* lease) { return msg("Release", {{"lease_id", lease}, {"reply_to", asker(99)}}); }

tavox::core::bytes::Bytes get(std::int64_t reply) { return msg("Get", {{"reply_to", asker(reply)}}); }

}  // namespace

TEST(Semaphore, GrantsInLineAndHandsOverOnRelease) {
    c::semaphore::Semaphore sem;
    Key key(sem, capacity(3));
    key.send(acquire("a", 2, 60, 1), 100);
    EXPECT_EQ(key.heard(), "r1: [\"Acquired\", {\"lease_id\": \"a\", \"token\": 1}]");
    // Granted at 100 for 60 seconds, so the lease lapses at 160.
    EXPECT_EQ(key.wake, 160.0);
    // b wants 2 permits while a holds 2 of 3, so it waits.
    key.send(acquire("b", 2, 60, 2), 101);
    key.send(acquire("c", 1, 60, 3), 102);  // one permit is free, but b is ahead in line
    EXPECT_EQ(key.heard(), "");
    // The free permit is reported as available although c can't have it while b is ahead.
    key.send(get(4), 103);
    EXPECT_EQ(key.heard(), "r4: [\"Status\", {\"capacity\": 3, \"available\": 1, \"waiting\": 2}]");
    // The releaser hears nothing; b is granted in the same turn, then c.
    key.send(release("a"), 104);
    EXPECT_EQ(key.heard(), "r2: [\"Acquired\", {\"lease_id\": \"b\", \"token\": 2}]; "
                           "r3: [\"Acquired\", {\"lease_id\": \"c\", \"token\": 3}]");
    // Asking again with a held lease id answers the same grant and does not extend it.
    key.send(acquire("b", 2, 500, 5), 110);
    EXPECT_EQ(key.heard(), "r5: [\"Acquired\", {\"lease_id\": \"b\", \"token\": 2}]");
    auto s = c::semaphore::read(key.state);
    ASSERT_EQ(s.held.size(), 2u);
    // b was granted at 104 for 60 seconds, which gives 164. The time spent waiting since 101
    // doesn't count against the lease, and the repeated request with 500 changes nothing.
    EXPECT_EQ(s.held[0].expires, 164.0);
    EXPECT_EQ(s.next_token, 4);
}

TEST(Semaphore, DenialsAndDeadlines) {
    c::semaphore::Semaphore sem;
    Key key(sem, capacity(3));
    // 4 permits can never fit in a capacity of 3, and 0 is not a valid count, so both are denied
    // at once instead of waiting.
    key.send(acquire("big", 4, 60, 1), 100);
    key.send(acquire("none", 0, 60, 2), 100);
    EXPECT_EQ(key.heard(), "r1: [\"Denied\", {\"lease_id\": \"big\"}]; r2: [\"Denied\", {\"lease_id\": \"none\"}]");
    key.send(acquire("a", 3, 60, 3), 100);
    key.send(acquire("now", 1, 60, 0.0, 4), 100);  // cannot be granted at once: denied in the same turn
    EXPECT_EQ(key.heard(), "r3: [\"Acquired\", {\"lease_id\": \"a\", \"token\": 1}]; "
                           "r4: [\"Denied\", {\"lease_id\": \"now\"}]");
    key.send(acquire("later", 1, 60, 5.0, 5), 100);
    key.send(acquire("forever", 1, 60, nullptr, 6), 100);
    // The wake time is the earliest thing due: the deadline at 100 + 5 comes before the lease's
    // end at 160.
    EXPECT_EQ(key.wake, 105.0);
    // A deadline is over at its exact time, not only after it.
    key.timer(105);
    EXPECT_EQ(key.heard(), "r5: [\"Denied\", {\"lease_id\": \"later\"}]");
    EXPECT_EQ(key.wake, 160.0);
    // The lease lapses at its time; the one waiting without deadline gets it.
    key.timer(160);
    EXPECT_EQ(key.heard(), "r6: [\"Acquired\", {\"lease_id\": \"forever\", \"token\": 2}]");
    // The new lease starts at 160, so it ends at 220.
    EXPECT_EQ(key.wake, 220.0);
}

TEST(Semaphore, RenewReleaseAndQuietTurns) {
    c::semaphore::Semaphore sem;
    Key key(sem, capacity(2));
    key.send(acquire("a", 1, 10, 1), 100);
    key.heard();
    key.send(msg("Renew", {{"lease_id", "a"}, {"ttl", 50.0}, {"reply_to", asker(2)}}), 105);
    EXPECT_EQ(key.heard(), "r2: true");
    // The renewed time counts from now, 105 + 50 = 155, and not from the old end at 110.
    EXPECT_EQ(key.wake, 155.0);
    key.send(msg("Renew", {{"lease_id", "x"}, {"ttl", 50.0}, {"reply_to", asker(3)}}), 106);
    EXPECT_EQ(key.heard(), "r3: false");
    // A release of what is neither held nor waiting writes nothing.
    auto t = key.send(release("x"), 107);
    EXPECT_FALSE(t.state);
    EXPECT_TRUE(t.replies.empty());
    // A Renew with no time to live lapses the lease and still answers true.
    key.send(msg("Renew", {{"lease_id", "a"}, {"ttl", 0.0}, {"reply_to", asker(4)}}), 108);
    EXPECT_EQ(key.heard(), "r4: true");
    EXPECT_TRUE(c::semaphore::read(key.state).held.empty());
    // The lease is gone by now, so the same id can't be renewed.
    key.send(msg("Renew", {{"lease_id", "a"}, {"ttl", 50.0}, {"reply_to", asker(5)}}), 109);
    EXPECT_EQ(key.heard(), "r5: false");
    // Granted with ttl 0: answered, and gone from the state of the same turn.
    t = key.send(acquire("z", 1, 0, 6), 110);
    EXPECT_EQ(key.heard(), "r6: [\"Acquired\", {\"lease_id\": \"z\", \"token\": 2}]");
    EXPECT_TRUE(c::semaphore::read(key.state).held.empty());
    // The grant that lapsed at once still used up token 2, so tokens are not reused.
    EXPECT_EQ(c::semaphore::read(key.state).next_token, 3);
}

// A lease id names at most one waiting request here, so asking again changes that request and
// doesn't add a second.
TEST(Semaphore, AWaitingAcquireIsReplacedOrDroppedByItsId) {
    c::semaphore::Semaphore sem;
    Key key(sem, capacity(2));
    key.send(acquire("a", 2, 60, 1), 100);
    key.send(acquire("w", 1, 60, 2), 100);
    key.send(acquire("v", 1, 60, 3), 100);
    // The line stays w, v with w's count now 2; the newer request doesn't lose its place.
    key.send(acquire("w", 2, 60, 4), 100);  // replaces w in its place; r2 is never answered
    key.heard();
    auto s = c::semaphore::read(key.state);
    ASSERT_EQ(s.pending.size(), 2u);
    EXPECT_EQ(s.pending[0].lease_id, "w");
    EXPECT_EQ(s.pending[0].count, 2);
    // 5 exceeds the capacity of 2. The denial also removes the waiting w, which leaves v alone in
    // line.
    key.send(acquire("w", 5, 60, 5), 100);  // too many: the waiting w goes unanswered
    EXPECT_EQ(key.heard(), "r5: [\"Denied\", {\"lease_id\": \"w\"}]");
    s = c::semaphore::read(key.state);
    ASSERT_EQ(s.pending.size(), 1u);
    EXPECT_EQ(s.pending[0].lease_id, "v");
    // Releasing an id that is still waiting takes it out of the line.
    key.send(release("v"), 100);
    EXPECT_TRUE(c::semaphore::read(key.state).pending.empty());
}

TEST(Semaphore, NewKeysAndRefusals) {
    c::semaphore::Semaphore sem;
    Key key(sem);
    key.send(get(1), 100);
    EXPECT_EQ(key.heard(), "r1: [\"Status\", {\"capacity\": 0, \"available\": 0, \"waiting\": 0}]");
    // With capacity 0 even one permit is too many, so the request is denied and doesn't wait.
    key.send(acquire("a", 1, 60, 2), 100);
    EXPECT_EQ(key.heard(), "r2: [\"Denied\", {\"lease_id\": \"a\"}]");

    Key held(sem, capacity(1));
    held.send(acquire("a", 1, 60, 1), 100);
    held.heard();
    // Kept to show that a refused message changes nothing, not even a lease that has run out.
    const auto before = held.state;
    // An integer ttl is refused because a float is required, and NaN because it can't be compared
    // with a time. A missing lease_id is allowed on Acquire, so the cases without one fail on
    // another field.
    const tavox::core::bytes::Bytes refused[] = {
        msg("Acquire", {{"n", 1}, {"ttl", 1.0}}),
        msg("Acquire", {{"ttl", 1.0}, {"reply_to", asker(2)}}),
        msg("Acquire", {{"n", 1}, {"reply_to", asker(2)}}),
        msg("Acquire", {{"n", 1}, {"ttl", 1}, {"reply_to", asker(2)}}),
        msg("Acquire", {{"n", 1}, {"ttl", std::nan("")}, {"reply_to", asker(2)}}),
        msg("Acquire", {{"n", 1}, {"ttl", 1.0}, {"wait", std::nan("")}, {"reply_to", asker(2)}}),
        msg("Acquire", {{"n", 1}, {"ttl", 1.0}, {"lease_id", 5}, {"reply_to", asker(2)}}),
        msg("Release", {{"reply_to", asker(2)}}),
        msg("Release", {{"lease_id", nullptr}}),
        msg("Renew", {{"lease_id", "a"}, {"ttl", 1.0}}),
        msg("Renew", {{"ttl", 1.0}, {"reply_to", asker(2)}}),
        msg("Renew", {{"lease_id", "a"}, {"reply_to", asker(2)}}),
        msg("Get", {}),
        msg("Resize", {{"reply_to", asker(2)}}),
    };
    for (const auto& message : refused) {
        // Lease a ended at 160, long before 1000. It must still be there afterwards, as a refused
        // message doesn't get as far as clearing old leases.
        auto t = held.send(message, 1000);  // a turn that read would lapse lease a
        EXPECT_TRUE(t.empty()) << show(message);
        EXPECT_EQ(held.state, before) << show(message);
    }
    // Release needs no reply target.
    held.send(msg("Release", {{"lease_id", "a"}}), 101);
    EXPECT_TRUE(c::semaphore::read(held.state).held.empty());
}

TEST(Semaphore, DrawnLeaseIdsAreRandomHex) {
    c::semaphore::Semaphore sem;
    // Large enough for 200 leases at once, so each request is granted and replies in its own turn.
    Key key(sem, capacity(1000));
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        // Without a lease_id the semaphore draws one and returns it in the grant.
        auto t = key.send(msg("Acquire", {{"n", 1}, {"ttl", 60.0}, {"reply_to", asker(i)}}), 100);
        ASSERT_EQ(t.replies.size(), 1u);
        // The reply is read field by field because the id is not known beforehand and can't be
        // compared as text. The reads must follow the encoded order: tag, map length, key, value.
        tavox::core::wire::Reading r(t.replies[0].second);
        ASSERT_EQ(r.tag().value(), "Acquired");
        ASSERT_EQ(r.read_map_len().value(), 2u);
        ASSERT_EQ(r.read_str().value(), "lease_id");
        auto id = std::string(r.read_str().value());
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    // The set merges equal ids, so a repeated one would make it smaller than 200.
    EXPECT_EQ(ids.size(), 200u);
}

TEST(Semaphore, TheStateReadsBackAsSaved) {
    c::semaphore::State s;
    s.capacity = 5;
    s.next_token = 9;
    // The values go by position: lease id, token, count and end time. Reordering the struct's
    // fields would change their meaning here.
    s.held = {{"a", 7, 2, 12.5}};
    // The second request has no deadline, which is stored as nil and must read back as nullopt and
    // not as 0.
    s.pending = {{asker(3), 40.0, "b", 1, 3.0}, {asker(4), std::nullopt, "c", 2, 4.0}};
    auto saved = c::semaphore::saved(s);
    // Pins the stored names and their order, which the round trip alone would not notice if saving
    // and reading changed together.
    EXPECT_EQ(show(saved),
              "{capacity: 5, held: [{\"lease_id\": \"a\", \"token\": 7, \"count\": 2, \"expires\": 12.5}], "
              "next_token: 9, pending: [{\"lease_id\": \"b\", \"reply_to\": [\"r\", \"127.0.0.1:7000\", "
              "b<abababababababababababababababab>, 3], \"count\": 1, \"ttl\": 3, \"until\": 40}, "
              "{\"lease_id\": \"c\", \"reply_to\": [\"r\", \"127.0.0.1:7000\", b<abababababababababababababababab>, 4], "
              "\"count\": 2, \"ttl\": 4, \"until\": nil}]}");
    EXPECT_EQ(c::semaphore::read(saved), s);
    // A held lease or a waiting request is reason enough to keep the record, while a default state
    // can be dropped.
    EXPECT_FALSE(c::semaphore::Semaphore{}.disposable(saved));
    EXPECT_TRUE(c::semaphore::Semaphore{}.disposable(c::semaphore::saved(c::semaphore::State{})));
}
