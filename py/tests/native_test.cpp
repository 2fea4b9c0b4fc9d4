// What every collection type shares: reading a message, refusals, the choice
// of a body by type name, disposability of a fresh state.
#include "collections/mod.hpp"

#include <gtest/gtest.h>

#include "collections/barrier.hpp"
#include "collections/counter.hpp"
#include "pack.hpp"

using namespace tavox::test;
namespace c = tavox::py::collections;

namespace {

const auto me = asker(1);

}  // namespace

// A refused message must leave no trace: no reply, no state and no wake-up. The cases break the
// envelope, the operation name, the reply target or a field's kind, one at a time, against a
// counter that would otherwise answer.
TEST(Native, MessagesThatDoNotReadAreRefused) {
    c::counter::Counter counter;
    // The counter keeps its value under the field name ".", already encoded as msgpack.
    const c::Fields five{{".", P(5).b}};
    const std::pair<const char*, tavox::core::bytes::Bytes> cases[] = {
        {"empty", {}},
        {"three elements", arr({P("Add"), map({{"reply_to", me}}), P(1)}).b},
        {"fields not a map", arr({P("Add"), arr({})}).b},
        {"name not a string", arr({P(1), map({{"reply_to", me}})}).b},
        {"not an array", map({{"reply_to", me}}).b},
        {"unknown operation", msg("Counter.Add.Twice", {{"reply_to", me}})},
        {"reply_to nil", msg("Get", {{"reply_to", nullptr}})},
        {"reply_to missing", msg("Get", {})},
        {"reply_to not a target", msg("Get", {{"reply_to", P("me")}})},
        {"truncated extra field", arr({P("Get"), P::raw({0x82, 0xa8, 'r', 'e', 'p', 'l', 'y', '_', 't', 'o'})}).b +
                                      P(me).b + P("x").b + tavox::core::bytes::Bytes{0xa5, 'a'}},
        {"delta beyond int64", msg("Add", {{"delta", P(std::uint64_t(1) << 63)}, {"reply_to", me}})},
        {"delta a float", msg("Add", {{"delta", P(1.0)}, {"reply_to", me}})},
        {"malformed delta on a Get", msg("Get", {{"delta", P("x")}, {"reply_to", me}})},
        {"an extension value", arr({P("Get"), P::raw({0x81, 0xa1, 'x', 0xd4, 0x01, 0x00})}).b},
    };
    for (const auto& [what, message] : cases) {
        // The same refusal shows in two ways: turn gives a result that tests false, and step turns
        // that into an empty Turn. A malformed delta refuses even a Get, so known fields are
        // checked whether or not the operation uses them.
        EXPECT_FALSE(counter.turn(five, {c::Input::Message{message}}, 0)) << what;
        EXPECT_TRUE(counter.step(five, {c::Input::Message{message}}, 0).empty()) << what;
    }
}

// Prefixes before the last dot are ignored, even an empty one as in ".Get". "Get.Other" therefore
// asks for Other, which the counter doesn't have, and nothing is answered.
TEST(Native, TheOperationIsTheTextAfterTheLastDot) {
    c::counter::Counter counter;
    for (const char* name : {"Get", "Counter.Get", "tavox.collections.counter.Get", "x.y.z.Get", ".Get"}) {
        Key key(counter, {{".", P(7).b}});
        key.send(msg(name, {{"reply_to", me}}));
        EXPECT_EQ(key.heard(), "r1: 7") << name;
    }
    // A separate key, since those in the loop go out of scope with each name.
    Key key(counter);
    key.send(msg("Get.Other", {{"reply_to", me}}));
    EXPECT_EQ(key.heard(), "");
}

TEST(Native, FieldsRepeatUnknownOnesAreSkippedAndBytesAfterTheArrayIgnored) {
    c::counter::Counter counter;
    Key key(counter);
    // The second delta wins: the counter ends at 5, not at 1 or at the sum 6. The unknown field
    // holds a nested array and map, so skipping it has to step over a whole value and not just one
    // byte.
    auto repeated = arr({P("Add"), map({{"delta", 1}, {"extra", arr({P(1), map({{"a", nullptr}})})},
                                        {"reply_to", me}, {"delta", 5}})})
                        .b;
    // 0xc1 is the one byte msgpack reserves as never used, so a reader that went on past the array
    // would fail on it.
    repeated.push_back(0xc1);  // never examined
    key.send(repeated);
    EXPECT_EQ(key.heard(), "r1: nil");
    EXPECT_EQ(show(key.state), "{.: 5}");
}

TEST(Native, FloatFieldsTakeFloat32AndRefuseIntegers) {
    c::barrier::Barrier barrier;
    const auto id = P::bin("0123456789abcdef");
    Key key(barrier);
    // The integer 5 for until is refused outright, so there is no reply and the state still equals
    // the initial one.
    key.send(msg("Arrive", {{"id", id}, {"parties", 1}, {"until", 5}, {"reply_to", me}}), 0);
    EXPECT_EQ(key.heard(), "");
    EXPECT_EQ(key.state, barrier.initial());
    // The same message with until as a float32 is accepted. With parties at 1 this single arrival
    // completes the barrier, so it is answered in the same turn and pending stays empty.
    key.send(msg("Arrive", {{"id", id}, {"parties", 1}, {"until", P::f32(5.0f)}, {"reply_to", me}}), 0);
    EXPECT_EQ(key.heard(), "r1: true");
    EXPECT_EQ(show(key.state), "{completed: [{\"id\": b\"0123456789abcdef\", \"until\": 30}], generation: 1, pending: []}");
}

// Barrier and semaphore are left out because they work with deadlines. For the types listed here a
// timer input must be refused like an unreadable message, even on a fresh state.
TEST(Native, TypesNotTimedRefuseTheTimer) {
    for (const char* name : {"counter.actor", "register.actor", "entry.actor", "table.actor", "table_segment.actor",
                             "queue.actor", "queue_segment.actor"}) {
        auto body = c::chosen(std::string("tavox.collections:") + name);
        // ASSERT stops the test here, since the next lines dereference body.
        ASSERT_TRUE(body) << name;
        EXPECT_FALSE(body->timed()) << name;
        EXPECT_FALSE(body->turn(body->initial(), {c::Input::Timer{}}, 0)) << name;
        EXPECT_TRUE(body->step(body->initial(), {c::Input::Timer{}}, 0).empty()) << name;
    }
}

// A type name needs the exact module prefix, a known kind, and then either ".actor" or a number
// with one of the words one, majority or all. The kind may itself hold an underscore:
// "table_segment_2_all" must give Segment and not Table. The nullptr rows each break one part,
// such as the missing number in "counter__one".
TEST(Native, TheBodyIsChosenByTheTypeName) {
    const std::pair<const char*, const char*> cases[] = {
        {"tavox.collections:counter.actor", "Counter"},
        {"tavox.collections:counter_3_majority", "Counter"},
        {"tavox.collections:counter_0_one", "Counter"},
        {"tavox.collections:table_segment_2_all", "Segment"},
        {"tavox.collections:table_segment.actor", "Segment"},
        {"tavox.collections:queue_segment_12_one", "Segment"},
        {"tavox.collections:register.actor", "Register"},
        {"tavox.collections:entry_1_all", "Entry"},
        {"tavox.collections:barrier.actor", "Barrier"},
        {"tavox.collections:semaphore_5_majority", "Semaphore"},
        {"tavox.collections:table.actor", "Table"},
        {"tavox.collections:queue_3_one", "Queue"},
        {"tavox.collections:counter__one", nullptr},
        {"tavox.collections:counter_x_one", nullptr},
        {"tavox.collections:counter_3_most", nullptr},
        {"tavox.collections:counter_3_", nullptr},
        {"tavox.collections:_3_one", nullptr},
        {"tavox.collections:3_one", nullptr},
        {"tavox.collections:.actor", nullptr},
        {"tavox.collections:counter.Actor", nullptr},
        {"tavox.collections:set.actor", nullptr},
        {"tavox.collections:counter", nullptr},
        {"tavox.collections.x:counter.actor", nullptr},
        {"app:counter.actor", nullptr},
        {"xtavox.collections:counter.actor", nullptr},
        {"tavox.collections", nullptr},
        {"tavox.collections:a:counter.actor", nullptr},
    };
    for (const auto& [name, body] : cases) {
        auto native = c::chosen(name);
        if (body) {
            ASSERT_TRUE(native) << name;
            EXPECT_EQ(native->name(), body) << name;
        } else {
            EXPECT_FALSE(native) << name;
        }
    }
    // The number and the word after the kind don't lead to a different body: both names give
    // results that compare equal.
    EXPECT_EQ(c::chosen("tavox.collections:counter.actor"), c::chosen("tavox.collections:counter_5_all"));
}

// A state that was never changed holds nothing worth keeping, so each type has to report it as
// disposable. A type whose initial state failed this would keep records for keys that were merely
// looked at.
TEST(Native, AFreshStateIsDisposable) {
    for (const char* kind : {"counter", "register", "entry", "barrier", "semaphore", "table", "table_segment",
                             "queue", "queue_segment"}) {
        auto body = c::chosen(std::string("tavox.collections:") + kind + ".actor");
        ASSERT_TRUE(body) << kind;
        EXPECT_TRUE(body->disposable(body->initial())) << kind;
    }
}

TEST(Native, ValueHelpers) {
    EXPECT_EQ(show(c::nil()), "nil");
    EXPECT_EQ(c::truth(true), tavox::core::bytes::Bytes{0xc3});
    EXPECT_EQ(c::truth(false), tavox::core::bytes::Bytes{0xc2});
    // Small negative numbers fit in one byte, and -1 is 0xff.
    EXPECT_EQ(c::number(-1), tavox::core::bytes::Bytes{0xff});
    // 200 is above 127, the largest one-byte positive number, so it takes the uint8 marker 0xcc
    // and then the value.
    EXPECT_EQ(c::number(200), (tavox::core::bytes::Bytes{0xcc, 200}));
    EXPECT_EQ(show(c::optional(std::nullopt)), "nil");
    // 0xc4 marks a byte string with a one-byte length, here 2.
    EXPECT_EQ(c::optional(tavox::core::bytes::view("ab")), (tavox::core::bytes::Bytes{0xc4, 2, 'a', 'b'}));
    // A default view is present but empty: it encodes as a byte string of length 0 and not as nil.
    // Mixing the two up would turn an empty stored value into a missing one.
    EXPECT_EQ(c::optional(tavox::core::bytes::ByteView()), (tavox::core::bytes::Bytes{0xc4, 0}));
    // A field counts as held when it is exactly one byte string. Nil, text, and a byte string
    // followed by a further value all read as absent.
    const std::pair<tavox::core::bytes::Bytes, bool> held[] = {
        {P::bin("x").b, true}, {P(nullptr).b, false}, {P("x").b, false}, {P::bin("x").b + P(1).b, false}};
    for (const auto& [value, present] : held) {
        EXPECT_EQ(c::optional_in({{"value", value}}).has_value(), present) << show(value);
    }
    // A field that isn't in the map reads as absent too.
    EXPECT_FALSE(c::optional_in({}));
}
