/*
 * Checks the counter and the register by running tables of messages against one key each. A row
 * gives a message, the expected reply and the state afterwards; an empty reply means the message
 * was refused. Rows share the state left by those before them, so they can't be reordered or
 * removed alone. Further checks cover damaged counter values and which states are disposable.
 */
#include <gtest/gtest.h>

#include <limits>

#include "collections/counter.hpp"
#include "collections/register.hpp"
#include "pack.hpp"

using namespace tavox::test;
namespace c = tavox::py::collections;

namespace {

const auto me = asker(1);
// Lets the counter reach the edge of the signed 64-bit range in one step from zero.
constexpr auto top = std::numeric_limits<std::int64_t>::max();

}  // namespace

TEST(Counter, Operations) {
    c::counter::Counter counter;
    // Starts without the "." field, so the first Get shows that a missing value counts as 0 and
    // that reading doesn't write it. Add without a delta adds 0 but still writes, as does Reset at
    // 0. Adding 1 to the largest value wraps to the smallest, whereas a delta of 2^63 doesn't fit
    // the signed type and is refused.
    Key key(counter, {});
    // (message, reply, state after, whether the turn writes)
    const std::tuple<tavox::core::bytes::Bytes, const char*, const char*, bool> steps[] = {
        {msg("Get", {{"reply_to", me}}), "r1: 0", "{}", false},
        {msg("Add", {{"delta", 5}, {"reply_to", me}}), "r1: nil", "{.: 5}", true},
        {msg("Get", {{"reply_to", me}}), "r1: 5", "{.: 5}", false},
        {msg("Add", {{"reply_to", me}}), "r1: nil", "{.: 5}", true},
        {msg("Add", {{"delta", -7}, {"reply_to", me}}), "r1: nil", "{.: -2}", true},
        {msg("Reset", {{"reply_to", me}}), "r1: nil", "{.: 0}", true},
        {msg("Reset", {{"reply_to", me}}), "r1: nil", "{.: 0}", true},
        {msg("Add", {{"delta", top}, {"reply_to", me}}), "r1: nil", "{.: 9223372036854775807}", true},
        {msg("Add", {{"delta", 1}, {"reply_to", me}}), "r1: nil", "{.: -9223372036854775808}", true},
        {msg("Add", {{"delta", P(std::uint64_t(1) << 63)}, {"reply_to", me}}), "", "{.: -9223372036854775808}", false},
    };
    for (const auto& [message, reply, after, writes] : steps) {
        auto t = key.send(message);
        EXPECT_EQ(key.heard(), reply) << show(message);
        EXPECT_EQ(show(key.state), after) << show(message);
        // The turn holds a state just when it writes, which tells a rewrite of the same value from
        // no write at all.
        EXPECT_EQ(t.state.has_value(), writes) << show(message);
    }
}

TEST(Counter, DamagedValuesReadAsZero) {
    c::counter::Counter counter;
    // In turn: an integer one above the signed range, text instead of a number, two packed values
    // where one belongs, and no bytes.
    for (const auto& value : {P(std::uint64_t(1) << 63).b, P("5").b, P(1).b + P(2).b, tavox::core::bytes::Bytes{}}) {
        Key key(counter, {{".", value}});
        key.send(msg("Get", {{"reply_to", me}}));
        EXPECT_EQ(key.heard(), "r1: 0") << show(value);
    }
    // Dropping a zero loses nothing, because a missing value reads as 0 as well.
    EXPECT_TRUE(counter.disposable({{".", P(0).b}}));
    EXPECT_FALSE(counter.disposable({{".", P(1).b}}));
}

TEST(Register, Operations) {
    c::register_::Register reg;
    Key key(reg, {});
    // A missing `expected` or `value` counts as nil, so CompareAndSet without `expected` matches
    // only a nil register, and Put without `value` clears it. Text is refused as a value, and so
    // is a Put with no `reply_to`. The last row shows that a wrongly typed `expected` is refused
    // even in a Get, which has no use for it.
    const std::tuple<tavox::core::bytes::Bytes, const char*, const char*> steps[] = {
        {msg("Get", {{"reply_to", me}}), "r1: nil", "{}"},
        {msg("GetAndSet", {{"value", P::bin("a")}, {"reply_to", me}}), "r1: nil", "{value: b\"a\"}"},
        {msg("Get", {{"reply_to", me}}), "r1: b\"a\"", "{value: b\"a\"}"},
        {msg("Put", {{"value", P::bin("b")}, {"reply_to", me}}), "r1: nil", "{value: b\"b\"}"},
        {msg("GetAndSet", {{"value", P::bin("")}, {"reply_to", me}}), "r1: b\"b\"", "{value: b\"\"}"},
        // A present empty value does not match an absent one.
        {msg("CompareAndSet", {{"value", P::bin("c")}, {"reply_to", me}}), "r1: false", "{value: b\"\"}"},
        {msg("CompareAndSet", {{"expected", P::bin("")}, {"value", P::bin("c")}, {"reply_to", me}}), "r1: true",
         "{value: b\"c\"}"},
        {msg("CompareAndSet", {{"expected", P::bin("x")}, {"value", P::bin("d")}, {"reply_to", me}}), "r1: false",
         "{value: b\"c\"}"},
        {msg("Put", {{"value", nullptr}, {"reply_to", me}}), "r1: nil", "{value: nil}"},
        {msg("CompareAndSet", {{"expected", nullptr}, {"value", P::bin("e")}, {"reply_to", me}}), "r1: true",
         "{value: b\"e\"}"},
        {msg("CompareAndSet", {{"expected", nullptr}, {"value", P::bin("e")}, {"reply_to", me}}), "r1: false",
         "{value: b\"e\"}"},
        {msg("Put", {{"reply_to", me}}), "r1: nil", "{value: nil}"},
        {msg("Put", {{"value", P("text")}, {"reply_to", me}}), "", "{value: nil}"},
        {msg("Put", {{"value", P::bin("f")}}), "", "{value: nil}"},
        {msg("Get", {{"expected", 1}, {"reply_to", me}}), "", "{value: nil}"},
    };
    for (const auto& [message, reply, after] : steps) {
        key.send(message);
        EXPECT_EQ(key.heard(), reply) << show(message);
        EXPECT_EQ(show(key.state), after) << show(message);
    }
    // The key began with no fields, but clearing it leaves an explicit nil, the same as the
    // initial state, and that makes it disposable.
    EXPECT_EQ(key.state, reg.initial());
    EXPECT_TRUE(reg.disposable(key.state));
}
