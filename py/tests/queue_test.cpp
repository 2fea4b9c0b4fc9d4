/*
 * Tests the two halves of the queue: a coordinator holding a head and a tail position, and
 * segments holding runs of items. Offers and takes go to a segment. One that was never written
 * first asks the coordinator where the queue stands, and the answer decides whether it serves the
 * request or is already finished. A run takes items until it seals, and once sealed and consumed
 * it can be dropped. Tests drive that exchange by hand with send and then answered.
 */
#include <gtest/gtest.h>

#include "collections/queue.hpp"
#include "pack.hpp"

using namespace tavox::test;
namespace c = tavox::py::collections;
using tavox::core::node::Entity;

namespace {

const auto me = asker(1);
// Sent along as index; this is where a never written segment directs its question.
const Entity coordinator{"tavox.collections:queue.actor", "q"};

tavox::core::bytes::Bytes offer(std::string_view value, std::int64_t at = 0) {
    return msg("Offer", {{"value", P::bin(value)}, {"at", at}, {"index", coordinator}, {"reply_to", me}});
}

tavox::core::bytes::Bytes take(std::int64_t limit, std::int64_t at = 0) {
    return msg("Take", {{"limit", limit}, {"at", at}, {"index", coordinator}, {"reply_to", me}});
}

// Absent positions are left out of the message rather than sent as nil, so the tests cover missing
// fields.
tavox::core::bytes::Bytes advance(std::optional<std::int64_t> head, std::optional<std::int64_t> tail) {
    if (head && tail) return msg("Advance", {{"head", *head}, {"tail", *tail}, {"reply_to", me}});
    if (head) return msg("Advance", {{"head", *head}, {"reply_to", me}});
    if (tail) return msg("Advance", {{"tail", *tail}, {"reply_to", me}});
    return msg("Advance", {{"reply_to", me}});
}

// Builds a segment's state through Run itself, so the fixtures follow the stored format. The
// bounds are not applied here, which lets tests start from a run at a chosen fill.
c::Fields run(std::vector<std::string> items, std::uint64_t taken, bool sealed) {
    c::queue::Run r;
    for (const auto& i : items) {
        r.added.emplace_back(i.begin(), i.end());
        r.items.push_back(r.added.back());
    }
    r.taken = taken;
    r.sealed = sealed;
    return r.pages();
}

}  // namespace

// Positions may rise but not fall. The steps share one key, so each starts where the one before
// ended.
TEST(Queue, TheCoordinatorOnlyMovesForward) {
    c::queue::Queue queue;
    Key key(queue, {{"head", P(2).b}, {"tail", P(4).b}});
    // (head, tail, reply, whether it writes)
    const std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>, const char*, bool> steps[] = {
        {std::nullopt, std::nullopt, "r1: [2, 4]", false},
        {std::nullopt, 5, "r1: [2, 5]", true},
        {5, std::nullopt, "r1: [5, 5]", true},
        {std::nullopt, 1, "r1: [5, 5]", false},
        {0, 0, "r1: [5, 5]", false},
        {7, 6, "r1: [7, 7]", true},
    };
    // From [2, 4], tail 5 gives [2, 5] and head 5 gives [5, 5]. Tail 1 and then 0, 0 change
    // nothing. Head 7 with tail 6 gives [7, 7], as the tail is pulled up so that it doesn't fall
    // behind the head.
    for (const auto& [head, tail, reply, writes] : steps) {
        auto t = key.send(advance(head, tail));
        EXPECT_EQ(key.heard(), reply);
        // A request that moves nothing is answered without a state, which spares a write.
        EXPECT_EQ(t.state.has_value(), writes) << reply;
    }
    EXPECT_EQ(show(key.state), "{head: 7, tail: 7}");
    // Without a reply target the move is refused, although 1 would not have changed anything
    // either.
    EXPECT_TRUE(key.send(msg("Advance", {{"head", 1}})).empty());
    // Offer belongs to segments; the coordinator doesn't know it.
    EXPECT_TRUE(key.send(msg("Offer", {{"value", P::bin("x")}, {"reply_to", me}})).empty());
}

TEST(Queue, ANeverWrittenSegmentAsksWhereTheQueueStands) {
    c::queue::Segment seg;
    // An empty map means never written, which is not the same as a stored run with no items.
    Key key(seg, {});
    auto first = offer("item", 0);
    auto t = key.send(first);
    ASSERT_TRUE(t.asking);
    EXPECT_EQ(t.asking->target, tavox::core::node::Target(coordinator));
    // The question carries its own reply target, here id 5 in place of the original asker. Head
    // and tail are both 0, and as the coordinator only moves forward, the Advance just reads its
    // position.
    EXPECT_EQ(show(t.asking->message(asker(5))),
              "[\"Advance\", {\"reply_to\": [\"r\", \"127.0.0.1:7000\", b<abababababababababababababababab>, 5], "
              "\"head\": 0, \"tail\": 0}]");
    EXPECT_TRUE(t.replies.empty());
    // The answer is [head, tail]. Position 0 is not below tail 0, so the segment is open and takes
    // the item.
    key.answered(first, arr({P(0), P(0)}).b);
    EXPECT_EQ(key.heard(), "r1: true");
    EXPECT_EQ(show(key.state), "{items: [b\"item\"], sealed: false, taken: 0}");
    // Written now: it does not ask again.
    EXPECT_FALSE(key.send(offer("next")).asking);

    // Below the tail: finished, and its record goes.
    Key below(seg, {});
    below.send(take(5, 2));
    // Position 2 is below tail 3, so this segment's time is over. It answers that it is finished
    // and asks for a reset instead of writing an empty run.
    auto done = below.answered(take(5, 2), arr({P(0), P(3)}).b);
    EXPECT_EQ(below.heard(), "r1: [[], true]");
    EXPECT_TRUE(done.reset);
    EXPECT_FALSE(done.state);
    EXPECT_TRUE(below.state.empty());
    // A third element in the answer is tolerated. An offer to a finished segment gets false, so
    // the item is not stored there.
    below.answered(offer("x", 2), arr({P(0), P(3), P("more")}).b);
    EXPECT_EQ(below.heard(), "r1: false");
    // At the tail: served as an empty run, and written although nothing changed.
    Key at(seg, {});
    // Position 3 equals the tail, so the segment is the current one. Writing the empty run marks
    // it as known, and later messages are served without asking.
    auto written = at.answered(take(5, 3), arr({P(0), P(3)}).b);
    EXPECT_EQ(at.heard(), "r1: [[], false]");
    ASSERT_TRUE(written.state);
    EXPECT_EQ(show(at.state), "{items: [], sealed: false, taken: 0}");

    // Size and Clear of a never-written segment do not ask, and write nothing.
    Key quiet(seg, {});
    auto size = quiet.send(msg("Size", {{"reply_to", me}}));
    EXPECT_FALSE(size.asking);
    EXPECT_FALSE(size.state);
    EXPECT_EQ(quiet.heard(), "r1: 0");
    EXPECT_FALSE(quiet.send(msg("Clear", {{"reply_to", me}})).state);

    // What a never-written segment refuses.
    const std::pair<tavox::core::bytes::Bytes, tavox::core::bytes::Bytes> refused[] = {
        {msg("Offer", {{"value", P::bin("x")}, {"at", 0}, {"reply_to", me}}), {}},
        // Without a value, before it would ask.
        {msg("Offer", {{"at", 0}, {"index", coordinator}, {"reply_to", me}}), {}},
        {msg("Take", {{"at", 0}, {"reply_to", me}}), {}},
        {offer("x"), arr({P(0)}).b},
        {offer("x"), arr({P(0), P(1.0)}).b},
        {offer("x"), P(nullptr).b},
        {msg("Offer", {{"value", P::bin("x")}, {"index", coordinator}, {"reply_to", me}}), arr({P(0), P(0)}).b},
    };
    // Cases with an empty answer are sent as a first message and must be refused before a question
    // goes out. The others arrive with the coordinator's answer and fail on the answer, or on the
    // missing position.
    for (const auto& [message, answer] : refused) {
        Key k(seg, {});
        auto r = answer.empty() ? k.send(message) : k.answered(message, answer);
        EXPECT_TRUE(r.empty()) << show(message) << " " << show(answer);
    }
}

TEST(Queue, RunsSealAtTheirBounds) {
    c::queue::Segment seg;
    Key big(seg, run({}, 0, false));
    // 70000 bytes are above the 65536 bound, but an empty run still takes one item of this size,
    // or it could not be queued at all. The run seals at once.
    big.send(offer(std::string(70000, 'x')));
    EXPECT_EQ(big.heard(), "r1: true");
    EXPECT_TRUE(c::queue::Run::of(big.state).sealed);
    big.send(offer("y"));
    EXPECT_EQ(big.heard(), "r1: false");

    Key full(seg, run({std::string(65500, 'x')}, 0, false));
    // 65500 and 100 make 65600, over the bound. The item is refused, yet the state is still
    // written, because the refusal seals the run and later offers must be turned away too.
    auto t = full.send(offer(std::string(100, 'y')));
    EXPECT_EQ(full.heard(), "r1: false");
    ASSERT_TRUE(t.state);
    EXPECT_TRUE(c::queue::Run::of(full.state).sealed);
    EXPECT_EQ(c::queue::Run::of(full.state).items.size(), 1u);

    Key many(seg, run({}, 0, false));
    // The count has a bound as well: 1023 items leave the run open, and the 1024th is accepted and
    // seals it.
    for (int i = 0; i < 1023; ++i) many.send(offer("i"));
    EXPECT_FALSE(c::queue::Run::of(many.state).sealed);
    many.send(offer("last"));
    EXPECT_TRUE(c::queue::Run::of(many.state).sealed);
    EXPECT_EQ(many.replies.back(), "r1: true");
    many.send(offer("more"));
    EXPECT_EQ(many.replies.back(), "r1: false");

    Key exact(seg, run({std::string(65000, 'x')}, 0, false));
    // 65000 and 536 make exactly 65536: reaching the bound still accepts the item but seals the
    // run.
    exact.send(offer(std::string(536, 'y')));
    EXPECT_EQ(exact.heard(), "r1: true");
    EXPECT_TRUE(c::queue::Run::of(exact.state).sealed);
}

TEST(Queue, TakePeekSizeAndClear) {
    c::queue::Segment seg;
    Key key(seg, run({"a", "b", "c"}, 0, false));
    // (message, reply, state after)
    const std::tuple<tavox::core::bytes::Bytes, const char*, const char*> steps[] = {
        {msg("Take", {{"reply_to", me}}), "r1: [[], false]", "{items: [b\"a\", b\"b\", b\"c\"], sealed: false, taken: 0}"},
        {msg("Peek", {{"reply_to", me}}), "r1: [[b\"a\"], false]", "{items: [b\"a\", b\"b\", b\"c\"], sealed: false, taken: 0}"},
        {msg("Peek", {{"reply_to", me}}), "r1: [[b\"a\"], false]", "{items: [b\"a\", b\"b\", b\"c\"], sealed: false, taken: 0}"},
        {take(1), "r1: [[b\"a\"], false]", "{items: [b\"a\", b\"b\", b\"c\"], sealed: false, taken: 1}"},
        {msg("Size", {{"reply_to", me}}), "r1: 2", "{items: [b\"a\", b\"b\", b\"c\"], sealed: false, taken: 1}"},
        {msg("Peek", {{"reply_to", me}}), "r1: [[b\"b\"], false]", "{items: [b\"a\", b\"b\", b\"c\"], sealed: false, taken: 1}"},
        {take(1), "r1: [[b\"b\"], false]", "{items: [b\"c\"], sealed: false, taken: 0}"},
        {take(-4), "r1: [[], false]", "{items: [b\"c\"], sealed: false, taken: 0}"},
        {offer("d"), "r1: true", "{items: [b\"c\", b\"d\"], sealed: false, taken: 0}"},
        {take(10), "r1: [[b\"c\", b\"d\"], false]", "{items: [], sealed: false, taken: 0}"},
        {msg("Peek", {{"reply_to", me}}), "r1: [[], false]", "{items: [], sealed: false, taken: 0}"},
        {offer("e"), "r1: true", "{items: [b\"e\"], sealed: false, taken: 0}"},
        {msg("Clear", {{"reply_to", me}}), "r1: nil", "{items: [], sealed: false, taken: 0}"},
    };
    // The steps build on one another. After one take, taken is 1 of 3 and the items stay in place;
    // the second makes it 2 of 3, at least half, so both are dropped and taken returns to 0. Size
    // counts what is left, 3 - 1 = 2. A missing or negative limit takes nothing.
    for (const auto& [message, reply, after] : steps) {
        key.send(message);
        EXPECT_EQ(key.heard(), reply) << show(message);
        EXPECT_EQ(show(key.state), after) << show(message);
    }
    // Half taken is enough to drop what was taken.
    Key two(seg, run({"a", "b"}, 0, false));
    two.send(take(1));
    EXPECT_EQ(show(two.state), "{items: [b\"b\"], sealed: false, taken: 0}");
    Key three(seg, run({"a", "b", "c"}, 0, false));
    // A limit above the number of items takes what is there.
    three.send(take(10));
    EXPECT_EQ(three.heard(), "r1: [[b\"a\", b\"b\", b\"c\"], false]");
    EXPECT_EQ(show(three.state), "{items: [], sealed: false, taken: 0}");
}

// Both conditions are needed. An unsealed run may still get offers, and a sealed one with items
// left still owes them to a taker.
TEST(Queue, ASealedAndConsumedSegmentIsDisposable) {
    c::queue::Segment seg;
    EXPECT_TRUE(seg.disposable({}));
    EXPECT_TRUE(seg.disposable(run({}, 0, true)));
    EXPECT_TRUE(seg.disposable(run({"a"}, 1, true)));
    EXPECT_FALSE(seg.disposable(run({"a"}, 0, true)));
    EXPECT_FALSE(seg.disposable(run({}, 0, false)));
    EXPECT_FALSE(seg.disposable(run({"a"}, 1, false)));
    Key key(seg, run({"a", "b"}, 0, true));
    key.send(take(2));
    // The second element turns true once the run is sealed and its last item is taken, which tells
    // the taker that nothing more will come from here.
    EXPECT_EQ(key.heard(), "r1: [[b\"a\", b\"b\"], true]");
    EXPECT_TRUE(seg.disposable(key.state));
    // Damaged fields read as their defaults.
    c::Fields damaged{{"items", P(1).b}, {"sealed", P(1).b}, {"taken", P(-3).b}};
    // The integer 1 is neither a list nor a bool, and -3 is not a valid count, so the fields fall
    // back to no items, unsealed and 0.
    auto r = c::queue::Run::of(damaged);
    EXPECT_TRUE(r.items.empty());
    EXPECT_FALSE(r.sealed);
    EXPECT_EQ(r.taken, 0u);
    // At 0, 0 the coordinator equals a fresh one. With tail 1 dropping it would forget a position
    // that segments ask for.
    EXPECT_TRUE(c::queue::Queue{}.disposable({{"head", P(0).b}, {"tail", P(0).b}}));
    EXPECT_FALSE(c::queue::Queue{}.disposable({{"head", P(0).b}, {"tail", P(1).b}}));
}
