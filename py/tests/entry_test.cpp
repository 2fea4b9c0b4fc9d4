/*
 * Steps the entry body and checks three results of a turn: the reply, the new state and the reset
 * flag. The first test calls step directly with a separate starting state per case, so cases don't
 * affect one another. The second goes through Key, which carries state between messages, and so
 * can see what a Remove leaves behind. The last checks the clock conversion that the second uses
 * for its bounds.
 */
#include <gtest/gtest.h>

#include <limits>

#include "collections/entry.hpp"
#include "collections/fields.hpp"
#include "pack.hpp"

using namespace tavox::test;
namespace c = tavox::py::collections;

namespace {

// Replies to this target render with the prefix r1, which the expected strings rely on.
const auto me = asker(1);
constexpr auto top = std::numeric_limits<std::int64_t>::max();

// With nullopt the slot is empty but still has a generation, which is not the same as the never
// written {}.
c::Fields holding(std::optional<std::string_view> value, std::int64_t generation) {
    return c::entry::saved(value ? std::optional(tavox::core::bytes::view(*value)) : std::nullopt, generation);
}

}  // namespace

TEST(Entry, Operations) {
    c::entry::Entry entry;
    // (state before, message, reply, state after or "" when unchanged, reset)
    const std::tuple<c::Fields, tavox::core::bytes::Bytes, const char*, const char*, bool> cases[] = {
        {{}, msg("Put", {{"value", P::bin("v")}, {"listed", 1}, {"reply_to", me}}), "r1: 0",
         "{generation: 1, value: b\"v\"}", false},
        {{}, msg("Put", {{"value", P::bin("v")}, {"listed", 2}, {"reply_to", me}}), "r1: 1", "", false},
        {holding("old", 7), msg("Put", {{"value", P::bin("new")}, {"listed", 0}, {"reply_to", me}}), "r1: 0",
         "{generation: 7, value: b\"new\"}", false},
        {holding("old", 7), msg("Remove", {{"reply_to", me}}), "r1: [true, 7]", "", true},
        {holding(std::nullopt, 4), msg("Remove", {{"reply_to", me}}), "r1: [false, 4]", "", false},
        {holding(std::nullopt, 4), msg("Retire", {{"listed", 9}, {"reply_to", me}}), "r1: 9",
         "{generation: 9, value: nil}", false},
        {holding(std::nullopt, 9), msg("Retire", {{"listed", 3}, {"reply_to", me}}), "r1: 9", "", false},
        {holding("v", 2), msg("Retire", {{"listed", 9}, {"reply_to", me}}), "r1: 0", "", false},
        {holding(std::nullopt, top), msg("Put", {{"value", P::bin("v")}, {"listed", top}, {"reply_to", me}}),
         "r1: 0", "{generation: 9223372036854775807, value: b\"v\"}", false},
        {holding("v", 3), msg("Contains", {{"reply_to", me}}), "r1: true", "", false},
        {holding(std::nullopt, 3), msg("Contains", {{"reply_to", me}}), "r1: false", "", false},
        {holding("v", 3), msg("Get", {{"reply_to", me}}), "r1: b\"v\"", "", false},
        {holding(std::nullopt, 3), msg("Get", {{"reply_to", me}}), "r1: nil", "", false},
        // Refusals: no way to store an empty slot with Put, required fields, kinds.
        {{}, msg("Put", {{"value", nullptr}, {"listed", 1}, {"reply_to", me}}), "", "", false},
        {{}, msg("Put", {{"value", P::bin("v")}, {"reply_to", me}}), "", "", false},
        {{}, msg("Put", {{"listed", 1}, {"reply_to", me}}), "", "", false},
        {{}, msg("Retire", {{"reply_to", me}}), "", "", false},
        {{}, msg("Get", {{"listed", P(std::uint64_t(1) << 63)}, {"reply_to", me}}), "", "", false},
        {{}, msg("Get", {}), "", "", false},
        {{}, msg("Clear", {{"reply_to", me}}), "", "", false},
    };
    // A filled slot keeps its generation on Put (7 stays 7), while the fresh one goes to 1. At the
    // top of int64 the generation stays there instead of wrapping. Retire lifts an empty slot from
    // 4 to 9, leaves 9 alone when 3 is listed, and answers 0 without a write when a value is held.
    for (const auto& [before, message, reply, after, reset] : cases) {
        auto t = entry.step(before, {c::Input::Message{message}}, 0);
        std::string heard;
        // Stays empty when nothing was answered, so a refusal matches the empty expected reply.
        for (const auto& [to, value] : t.replies) heard = who(to) + ": " + show(value);
        EXPECT_EQ(heard, reply) << show(before) << " " << show(message);
        EXPECT_EQ(t.state ? show(*t.state) : "", after) << show(before) << " " << show(message);
        EXPECT_EQ(t.reset, reset) << show(before) << " " << show(message);
    }
}

TEST(Entry, ARemovalStartsAGenerationFromTheClock) {
    c::entry::Entry entry;
    Key key(entry, holding("v", 7));
    // The clock is read before the Remove and again after it, so the new generation must lie
    // between the two however long the test takes.
    auto before = c::entry::generation_at(std::chrono::system_clock::now());
    key.send(msg("Remove", {{"reply_to", me}}));
    EXPECT_EQ(key.heard(), "r1: [true, 7]");
    key.send(msg("Contains", {{"reply_to", me}}));
    EXPECT_EQ(key.heard(), "r1: false");
    auto generation = tavox::py::collections::fields::integer_in(key.state, "generation", -1);
    // The old generation 7 would fail here, as the clock counts microseconds since the epoch.
    EXPECT_GE(generation, before);
    EXPECT_LE(generation, c::entry::generation_at(std::chrono::system_clock::now()));
    EXPECT_TRUE(entry.disposable(key.state));
    EXPECT_TRUE(entry.disposable(holding(std::nullopt, 99)));
    // A zero-length value is still a value, and dropping this state would lose it.
    EXPECT_FALSE(entry.disposable(holding("", 99)));
}

TEST(Entry, GenerationOfAClock) {
    using namespace std::chrono;
    // Times before the epoch clamp to 0 rather than giving a negative generation.
    EXPECT_EQ(c::entry::generation_at(system_clock::time_point(seconds(-5))), 0);
    EXPECT_EQ(c::entry::generation_at(system_clock::time_point(seconds(0))), 0);
    // 3 s and 4999 ns make 3000004.999 microseconds; the fraction is cut off, not rounded up.
    EXPECT_EQ(c::entry::generation_at(system_clock::time_point(seconds(3) + nanoseconds(4'999))), 3'000'004);
}
