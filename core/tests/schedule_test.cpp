/*
 * Fixes the byte format of a schedule list, a MessagePack array holding a record name and a map of
 * fields, and how its decoder treats other input. Encoded lists are compared with literal bytes
 * and read back. For input that encode would not produce, small helpers drive a Writer by hand,
 * and tables of cases feed the result to decode. Good cases compare the decoded list, failing ones
 * the exact Malformed value.
 */
#include "tavox/core/schedule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "hex.hpp"
#include "tavox/core/wire.hpp"

using tavox::core::bytes::Bytes;
using tavox::core::bytes::view;
using tavox::core::schedule::decode;
using tavox::core::schedule::encode;
using tavox::core::schedule::Schedule;
using tavox::core::wire::Malformed;
using tavox::core::wire::Writer;
using tavox::test::hex;
using tavox::test::to_hex;

namespace {

// Copies the characters into Bytes of their own, so the result does not depend on the viewed text
// staying alive.
Bytes b(std::string_view s) {
    auto v = view(s);
    return {v.begin(), v.end()};
}

// The callback writes straight into the returned buffer and may emit any sequence, including
// headers whose counts do not match what follows. The failure cases rely on that.
Bytes built(const std::function<void(Writer&)>& write) {
    Bytes out;
    Writer w(out);
    write(w);
    return out;
}

// ["Schedules", {"schedules": [one element]}] with the element written by `element`.
Bytes one(const std::function<void(Writer&)>& element) {
    // Capturing `element` by reference is enough, because built runs the callback before it
    // returns. The element must write exactly one value to fill the array of 1, unless a broken
    // record is wanted.
    return built([&](Writer& w) {
        w.tagged("Schedules", 1);
        w.str("schedules");
        w.array(1);
        element(w);
    });
}

}  // namespace

// An empty list still writes its key: 92 opens the pair, A9 starts each nine-letter name, 81 is a
// map of one entry and 90 an empty array.
TEST(Schedules, EmptyBytes) {
    auto bytes = encode({});
    EXPECT_EQ(to_hex(bytes), "92 A9 53 63 68 65 64 75 6C 65 73 81 A9 73 63 68 65 64 75 6C 65 73 90");
    auto back = decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
}

// Integers take their shortest form: -1 is the single byte FF, 200 needs CC C8 because it is above
// 127, and 1000 takes CD 03 E8. An unset `every` is written as nil, so both elements are maps of
// four keys.
TEST(Schedules, ElementBytes) {
    std::vector<Schedule> list{{"t", b("\x07"), -1, std::nullopt}, {"u", {}, 200, 1000}};
    auto bytes = encode(list);
    EXPECT_EQ(to_hex(bytes),
              "92 A9 53 63 68 65 64 75 6C 65 73 81 A9 73 63 68 65 64 75 6C 65 73 92 "
              // {"name": "t", "message": bin 07, "due": -1, "every": nil}
              "84 A4 6E 61 6D 65 A1 74 A7 6D 65 73 73 61 67 65 C4 01 07 A3 64 75 65 FF A5 65 76 65 72 79 C0 "
              // {"name": "u", "message": bin empty, "due": 200, "every": 1000}
              "84 A4 6E 61 6D 65 A1 75 A7 6D 65 73 73 61 67 65 C4 00 A3 64 75 65 CC C8 A5 65 76 65 72 79 CD 03 E8");
    auto back = decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, list);
}

TEST(Schedules, RoundTrip) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    // Covers both ends of the signed `due` and the unsigned `every`. An `every` of 0 must come
    // back as 0, not as unset. The 300-byte message needs a length wider than one byte, and the
    // 40-letter name is past the 31 bytes a one-byte string header can describe.
    std::vector<Schedule> list{
        {"before 1970", b("m"), -86'400'000'000, std::nullopt},
        {"earliest", {}, lo, 0},
        {"latest", Bytes(300, 0xEE), hi, std::numeric_limits<std::uint64_t>::max()},
        {"", b("\x00\x01"), 0, 1},
        {std::string(40, 'x'), {}, 1'700'000'000'000'000, 60'000'000},
    };
    auto back = decode(encode(list));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, list);
}

TEST(Schedules, DecodeReadsByName) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<Schedule> want;
    };
    const Case cases[] = {
        {"no schedules key", built([](Writer& w) { w.tagged("Schedules", 0); }), {}},
        {"keys in any order, unknown keys skipped, every left out",
         one([](Writer& w) {
             // The unknown value is nested, [nil, {}], so skipping it has to consume the whole
             // tree. Stepping over the array header alone would leave nil to be read as the next
             // key.
             w.map(4);
             w.str("due"); w.int_(5);
             w.str("x"); w.array(2); w.nil(); w.map(0);
             w.str("message"); w.bin(view("m"));
             w.str("name"); w.str("n");
         }),
         {{"n", b("m"), 5, std::nullopt}}},
        {"a key met twice keeps the later value",
         one([](Writer& w) {
             // The second `every` is nil and must clear the 5 read before it, not merely be
             // ignored.
             w.map(6);
             w.str("name"); w.str("first");
             w.str("every"); w.uint(5);
             w.str("message"); w.bin(view("m"));
             w.str("due"); w.int_(1);
             w.str("name"); w.str("second");
             w.str("every"); w.nil();
         }),
         {{"second", b("m"), 1, std::nullopt}}},
        {"due as an unsigned integer up to 2^63-1",
         one([](Writer& w) {
             // The largest unsigned value that fits a signed `due`; one more, 2^63, is among the
             // failures below.
             w.map(3);
             w.str("name"); w.str("n"); w.str("message"); w.bin(view(""));
             w.str("due"); w.uint(std::uint64_t(std::numeric_limits<std::int64_t>::max()));
         }),
         {{"n", {}, std::numeric_limits<std::int64_t>::max(), std::nullopt}}},
        {"a second schedules key appends, other outer keys are skipped",
         built([](Writer& w) {
             // Unlike a repeated key inside an element, where the later value wins, a repeated
             // outer list adds to what was read. The `version` entry between the two checks that
             // skipping leaves the reader at the next key.
             w.tagged("Schedules", 3);
             w.str("schedules"); w.array(1);
             w.map(3); w.str("name"); w.str("a"); w.str("message"); w.bin(view("")); w.str("due"); w.int_(1);
             w.str("version"); w.uint(2);
             w.str("schedules"); w.array(1);
             w.map(3); w.str("name"); w.str("b"); w.str("message"); w.bin(view("")); w.str("due"); w.int_(2);
         }),
         {{"a", {}, 1, std::nullopt}, {"b", {}, 2, std::nullopt}}},
        {"bytes after the record are not examined",
         [] {
             Bytes s = encode({});
             // MessagePack assigns no meaning to C1, so decode would fail here if it read past the
             // record.
             s.push_back(0xC1);
             return s;
         }(),
         {}},
    };
    for (const auto& c : cases) {
        auto got = decode(c.bytes);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(got) << c.what << ": " << got.error().text();
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

TEST(Schedules, DecodeFailures) {
    // `n` is the number of key-value pairs that `fields` writes, and nothing checks that they
    // agree. The fields are held by value, so a temporary lambda can be passed.
    auto element = [](std::function<void(Writer&)> fields, int n) {
        return one([=](Writer& w) {
            w.map(n);
            fields(w);
        });
    };
    // Writes two of the three required pairs, so callers count 2 plus their own: 3 with `due` and
    // 4 with `every` as well.
    auto name_message = [](Writer& w) {
        w.str("name"); w.str("n");
        w.str("message"); w.bin(view("m"));
    };
    struct Case {
        const char* what;
        Bytes bytes;
        Malformed error;
    };
    // A required key that is absent gives the same end error as bytes that run out. A mismatch
    // carries the wanted type and the first byte found instead: 90 for an empty array, 80 for an
    // empty map, C0 for nil, A2 for a two-byte string, CB for a float.
    const Case cases[] = {
        {"empty", {}, Malformed::end()},
        {"another record", built([](Writer& w) { w.tagged("State", 0); }), Malformed::shape("a Schedules record", "another record")},
        {"a 3-element array", hex("93 A9 53 63 68 65 64 75 6C 65 73 80 C0"), Malformed::shape("a tagged record of 2 items", "an array of another length")},
        {"record name not a string", hex("92 01 80"), Malformed::mismatch("str", 0x01)},
        {"fields not a map", hex("92 A9 53 63 68 65 64 75 6C 65 73 90"), Malformed::mismatch("map", 0x90)},
        {"outer key not a string", hex("92 A9 53 63 68 65 64 75 6C 65 73 81 C0 90"), Malformed::mismatch("str", 0xC0)},
        {"outer key not UTF-8", hex("92 A9 53 63 68 65 64 75 6C 65 73 81 A1 C3 90"), Malformed::utf8()},
        {"schedules not an array",
         built([](Writer& w) { w.tagged("Schedules", 1); w.str("schedules"); w.map(0); }), Malformed::mismatch("list", 0x80)},
        {"schedule count past the end",
         built([](Writer& w) { w.tagged("Schedules", 1); w.str("schedules"); w.array(2); w.map(0); }),
         Malformed::end()},
        {"element not a map", one([](Writer& w) { w.array(0); }), Malformed::mismatch("map", 0x90)},
        {"element pair count past the end", one([](Writer& w) { w.map(3); }), Malformed::end()},
        {"element key not a string", one([](Writer& w) { w.map(1); w.uint(1); w.nil(); }), Malformed::mismatch("str", 0x01)},
        {"without due", element(name_message, 2), Malformed::end()},
        {"without name",
         element([](Writer& w) { w.str("message"); w.bin(view("")); w.str("due"); w.int_(0); }, 2),
         Malformed::end()},
        {"without message",
         element([](Writer& w) { w.str("name"); w.str(""); w.str("due"); w.int_(0); }, 2), Malformed::end()},
        {"every -1",
         element([&](Writer& w) { name_message(w); w.str("due"); w.int_(0); w.str("every"); w.int_(-1); }, 4),
         Malformed::shape("an unsigned int", "a negative one")},
        {"every as a float",
         element([&](Writer& w) { name_message(w); w.str("due"); w.int_(0); w.str("every"); w.f64(1); }, 4),
         Malformed::mismatch("int", 0xCB)},
        {"message as a string",
         element([](Writer& w) { w.str("name"); w.str("n"); w.str("message"); w.str("mm"); w.str("due"); w.int_(0); },
                 3),
         Malformed::mismatch("bytes", 0xA2)},
        {"name as bytes",
         element([](Writer& w) { w.str("name"); w.bin(view("n")); w.str("message"); w.bin(view("")); w.str("due");
                     w.int_(0); },
                 3),
         Malformed::mismatch("str", 0xC4)},
        {"due above 2^63-1",
         element([&](Writer& w) { name_message(w); w.str("due"); w.uint(std::uint64_t(1) << 63); }, 3),
         Malformed::shape("a signed 64-bit int", "a larger one")},
        {"due as nil", element([&](Writer& w) { name_message(w); w.str("due"); w.nil(); }, 3),
         Malformed::mismatch("int", 0xC0)},
        {"name not UTF-8",
         element([](Writer& w) {
             // Written raw to place invalid text behind a valid header: A2 announces two bytes,
             // but ED A0 is only the start of a three-byte UTF-8 sequence.
             w.str("name"); w.out().insert(w.out().end(), {0xA2, 0xED, 0xA0});
             w.str("message"); w.bin(view("")); w.str("due"); w.int_(0);
         }, 3),
         Malformed::utf8()},
        {"message cut short",
         [] {
             Bytes s = encode(std::vector<Schedule>{{"n", b("abc"), 0, std::nullopt}});
             // After the message come 5 bytes for `due` and its 0, and 7 for `every` and its nil,
             // 12 in all. Cutting 14 also removes "bc", leaving one of the three bytes announced.
             s.resize(s.size() - 14);  // inside the message's bytes
             return s;
         }(),
         Malformed::end()},
        {"an unknown element value cut short",
         element([&](Writer& w) { name_message(w); w.str("x"); w.array(5); w.nil(); }, 4), Malformed::end()},
    };
    for (const auto& c : cases) {
        auto got = decode(c.bytes);
        // Stops before error() is read from a result that holds a list.
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what << ": " << got.error().text();
    }
}
