/*
 * Checks the two byte strings a stored entry consists of: a 32-byte version made from its stamp,
 * and a msgpack "State" record holding its pages. `version` and `state` produce them and
 * `Stored::read` takes them back, either as a whole entry or as a `Malformed` that the failure
 * table pins exactly. An entry without pages has no state bytes, which differs from one whose set
 * of pages is empty. The version bytes must also sort as the stamps do, which a randomized test
 * compares with `Stamp::before`.
 */
#include "tavox/core/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "hex.hpp"
#include "stamps.hpp"
#include "tavox/core/wire.hpp"

using tavox::core::bytes::Bytes;
using tavox::core::bytes::ByteView;
using tavox::core::bytes::view;
using tavox::core::node::NodeId;
using tavox::core::store::Pages;
using tavox::core::store::Stamp;
using tavox::core::store::Storage;
using tavox::core::store::Stored;
using tavox::core::store::version;
using tavox::core::wire::Malformed;
using tavox::core::wire::Writer;
using tavox::test::hex;
using tavox::test::stamp;
using tavox::test::to_hex;

namespace {

Bytes b(std::string_view s) {
    auto v = view(s);
    return {v.begin(), v.end()};
}

// The 32 bytes of round 1, a zero incarnation and version 3.
const Bytes round1_version3 =
    hex("00 00 00 00 00 00 00 01  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 03");

// Runs `write` against a fresh buffer and returns what it appended. The writer does not check that
// headers match what follows them, so the tables below can use it to build malformed records too.
Bytes built(const std::function<void(Writer&)>& write) {
    Bytes out;
    Writer w(out);
    write(w);
    return out;
}

}  // namespace

TEST(StoredVersion, Bytes) {
    // The digits of round and version are all different, so a swapped byte order would show: both
    // go out with the highest byte first, around the 16 incarnation bytes. The address "h:1"
    // leaves no trace in the result.
    Stamp s = stamp(0x0102030405060708, 0xAB, 0xF1F2F3F4F5F6F7F8, "h:1");
    EXPECT_EQ(to_hex(version(s)),
              "01 02 03 04 05 06 07 08 AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB "
              "F1 F2 F3 F4 F5 F6 F7 F8");
    Stored st{std::nullopt, stamp(1, 0, 3)};
    auto v = st.version();
    EXPECT_EQ(Bytes(v.begin(), v.end()), round1_version3);
}

TEST(StoredVersion, ReadsBackAsStamp) {
    auto st = Stored::read(round1_version3, std::nullopt);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->stamp, stamp(1, 0, 3));
    EXPECT_FALSE(st->stamp.epoch.node.address);
    // No state bytes were given, so the entry has no pages at all, not an empty set of them.
    EXPECT_FALSE(st->pages);

    // The address is not kept; everything else survives.
    Stamp s = stamp(~0ull, 0x5A, ~0ull - 1, "h:1");
    auto v = version(s);
    auto back = Stored::read(v, std::nullopt);
    ASSERT_TRUE(back);
    // The expected stamp must lose its address too, as the one read back has none.
    s.epoch.node.address.reset();
    EXPECT_EQ(back->stamp, s);
}

// Comparing versions as bytes orders them as their stamps, for stamps whose
// epoch nodes differ only by incarnation.
TEST(StoredVersion, BytesCompareAsStamps) {
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937_64 rng(20261214);
    auto small = [&](std::uint64_t n) { return rng() % n; };
    auto pick = [&](std::uint64_t n) -> std::uint64_t {
        // Mostly small values for ties; now and then the extremes.
        switch (small(8)) {
            case 0: return ~0ull;
            case 1: return ~0ull - small(3);
            // A single set bit lands in any of the eight bytes, which tests the byte order. For
            // example 256 is stored as 00 .. 01 00 and sorts above 1, stored as 00 .. 00 01; with
            // the lowest byte first the two would sort the other way round.
            case 2: return std::uint64_t(1) << (small(64));
            default: return small(n);
        }
    };
    for (int i = 0; i < 20000; ++i) {
        std::optional<std::string> address;
        // One address is shared by both stamps. With different ones `Stamp::before` would give no
        // order for an equal round and incarnation, while the bytes still would.
        if (small(2)) address = "10.0.0.1:7000";
        Stamp a = stamp(pick(3), 0, pick(3), address);
        Stamp c = stamp(pick(3), 0, pick(3), address);
        for (auto* s : {&a, &c}) {
            // About half of the bytes are zero, so two incarnations often agree in their first
            // bytes and differ further on.
            for (auto& byte : s->epoch.node.incarnation) byte = std::uint8_t(small(2) ? 0 : small(256));
        }
        // Random incarnations seldom match in full, so a quarter of the rounds copy one across.
        // Without this the version number would hardly ever decide the order.
        if (small(4) == 0) c.epoch.node.incarnation = a.epoch.node.incarnation;
        auto va = version(a), vc = version(c);
        ASSERT_EQ(Stamp::before(a, c), va < vc) << to_hex(va) << " / " << to_hex(vc);
        // Checking the other direction as well covers ties: for equal stamps both comparisons must
        // be false.
        ASSERT_EQ(Stamp::before(c, a), vc < va);
    }
}

TEST(Stored, ReadFailures) {
    struct Case {
        const char* what;
        Bytes version;
        // nullopt passes no state at all, while an empty `Bytes` passes a state of zero length,
        // which is an error.
        std::optional<Bytes> state;
        Malformed error;
    };
    // One byte less and one byte more than the 32 a version has; both lengths are refused with the
    // same error.
    Bytes v31(round1_version3.begin(), round1_version3.end() - 1);
    Bytes v33 = round1_version3;
    v33.push_back(0);
    const Case cases[] = {
        {"31-byte version", v31, std::nullopt, Malformed::end()},
        {"33-byte version", v33, std::nullopt, Malformed::end()},
        {"empty version", {}, b(""), Malformed::end()},
        {"another record", round1_version3, built([](Writer& w) { w.tagged("Schedules", 0); }),
         Malformed::shape("a State record", "another record")},
        {"empty state bytes", round1_version3, Bytes{}, Malformed::end()},
        {"not an array", round1_version3, hex("81 A5 70 61 67 65 73 90"), Malformed::mismatch("list", 0x81)},
        {"three-element record", round1_version3, hex("93 A5 53 74 61 74 65 80 C0"), Malformed::shape("a tagged record of 2 items", "an array of another length")},
        {"non-string key", round1_version3, hex("92 A5 53 74 61 74 65 81 01 90"), Malformed::mismatch("str", 0x01)},
        {"key not UTF-8", round1_version3, hex("92 A5 53 74 61 74 65 81 A1 FF 90"), Malformed::utf8()},
        {"pages not an array", round1_version3,
         built([](Writer& w) { w.tagged("State", 1); w.str("pages"); w.map(0); }), Malformed::mismatch("list", 0x80)},
        {"page count past the end", round1_version3,
         built([](Writer& w) { w.tagged("State", 1); w.str("pages"); w.array(3); }), Malformed::end()},
        {"page entry not an array", round1_version3,
         built([](Writer& w) { w.tagged("State", 1); w.str("pages"); w.array(1); w.str("a"); }),
         Malformed::mismatch("list", 0xA1)},
        {"page entry of three", round1_version3,
         built([](Writer& w) {
             // The entry's header announces three items, and the nil is there to make the payload
             // complete, so the count is the thing refused and not an early end.
             w.tagged("State", 1); w.str("pages"); w.array(1);
             w.array(3); w.str("a"); w.bin(view("x")); w.nil();
         }),
         Malformed::shape("an array of 2 items", "an array of another length")},
        {"page entry of one", round1_version3,
         built([](Writer& w) { w.tagged("State", 1); w.str("pages"); w.array(1); w.array(1); w.str("a"); }),
         Malformed::shape("an array of 2 items", "an array of another length")},
        {"page bytes as a string", round1_version3,
         built([](Writer& w) {
             // The one-letter string "x" starts with 0xA1, the byte the expected mismatch names.
             w.tagged("State", 1); w.str("pages"); w.array(1); w.array(2); w.str("a"); w.str("x");
         }),
         Malformed::mismatch("bytes", 0xA1)},
        {"page name as bytes", round1_version3,
         built([](Writer& w) {
             // The name is written as bin, whose short form starts with 0xC4.
             w.tagged("State", 1); w.str("pages"); w.array(1); w.array(2); w.bin(view("a")); w.bin(view("x"));
         }),
         Malformed::mismatch("str", 0xC4)},
        {"page cut short", round1_version3,
         [] {
             Bytes s = built([](Writer& w) {
                 w.tagged("State", 1); w.str("pages"); w.array(1); w.array(2); w.str("a"); w.bin(view("xyz"));
             });
             // The page's header still promises three bytes, but "z" is gone and two remain.
             s.pop_back();
             return s;
         }(),
         Malformed::end()},
        {"unknown key cut short", round1_version3,
         built([](Writer& w) { w.tagged("State", 1); w.str("other"); w.array(1); }), Malformed::end()},
    };
    for (const auto& c : cases) {
        std::optional<ByteView> state;
        // The view is made only if the case has a state, which keeps "no state" apart from "empty
        // state".
        if (c.state) state = ByteView(*c.state);
        auto got = Stored::read(c.version, state);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what << ": " << got.error().text();
    }
}

TEST(Stored, ReadPages) {
    struct Case {
        const char* what;
        Bytes state;
        Pages pages;
    };
    const Case cases[] = {
        {"no pages key", built([](Writer& w) { w.tagged("State", 0); }), {}},
        {"no pages", built([](Writer& w) { w.tagged("State", 1); w.str("pages"); w.array(0); }), {}},
        {"a later page replaces an earlier one",
         built([](Writer& w) {
             w.tagged("State", 1); w.str("pages"); w.array(2);
             w.array(2); w.str("a"); w.bin(view("1"));
             w.array(2); w.str("a"); w.bin(view("2"));
         }),
         {{"a", b("2")}}},
        {"an unknown key beside pages is skipped",
         built([](Writer& w) {
             // The value under "extra" is nested, an array of a map and a float, so skipping it
             // has to walk through the whole value to find "pages" after it. The page "." then has
             // empty bytes and must still be present in the result.
             w.tagged("State", 2); w.str("extra"); w.array(2); w.map(1); w.str("k"); w.nil(); w.f64(1.5);
             w.str("pages"); w.array(1); w.array(2); w.str("."); w.bin(view(""));
         }),
         {{".", {}}}},
        {"a second pages key adds to the first",
         built([](Writer& w) {
             // The map holds the key "pages" twice, with one page each, and the result has both
             // pages.
             w.tagged("State", 2);
             w.str("pages"); w.array(1); w.array(2); w.str("b"); w.bin(view("B"));
             w.str("pages"); w.array(1); w.array(2); w.str("a"); w.bin(view("A"));
         }),
         {{"a", b("A")}, {"b", b("B")}}},
        {"bytes after the record are not examined",
         [] {
             Bytes s = built([](Writer& w) { w.tagged("State", 0); });
             // 0xC1 is a byte msgpack never assigns, so reading on past the record would fail.
             s.push_back(0xC1);
             return s;
         }(),
         {}},
    };
    for (const auto& c : cases) {
        auto got = Stored::read(round1_version3, ByteView(c.state));
        ASSERT_TRUE(got) << c.what << ": " << got.error().text();
        // A state record gives a set of pages even without a "pages" key; the set is then empty
        // but present.
        ASSERT_TRUE(got->pages) << c.what;
        EXPECT_EQ(*got->pages, c.pages) << c.what;
        EXPECT_EQ(got->stamp, stamp(1, 0, 3)) << c.what;
    }
}

TEST(Stored, StateBytes) {
    Stored none{std::nullopt, stamp(1, 0, 1)};
    // Without pages there is nothing to write, so `state` returns no value.
    EXPECT_FALSE(none.state());

    Stored empty{Pages{}, stamp(1, 0, 1)};
    // An empty set is still written in full: an array of two, "State", a map of one, "pages" and
    // an array of none (0x90).
    EXPECT_EQ(to_hex(*empty.state()), "92 A5 53 74 61 74 65 81 A5 70 61 67 65 73 90");

    // Pages go out in name order, whatever order they were made in.
    Pages pages;
    // "b" is inserted before "a" on purpose, and "a" has no content, which goes out as C4 00.
    pages["b"] = b("\x01");
    pages["a"] = Bytes{};
    Stored two{pages, stamp(1, 0, 1)};
    EXPECT_EQ(to_hex(*two.state()),
              "92 A5 53 74 61 74 65 81 A5 70 61 67 65 73 92 92 A1 61 C4 00 92 A1 62 C4 01 01");

    // Names order bytewise: "@..." before letters, "Z" before "a", high bytes last.
    Pages many{{"\xC3\xA9", b("e")}, {"a", b("a")}, {"Z", b("Z")}, {"@schedules", b("s")}, {".", b(".")}};
    auto bytes = *Stored{many, stamp(1, 0, 1)}.state();
    // The version comes from an unrelated stamp, as the two byte strings are read independently of
    // each other.
    auto back = Stored::read(version(stamp(7, 9, 8)), ByteView(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->pages, many);
    std::vector<std::string> order;
    for (auto& [name, _] : *back->pages) order.push_back(name);
    // The first bytes are 0x2E, 0x40, 0x5A, 0x61 and 0xC3. The last one shows that bytes compare
    // as unsigned; as signed chars it would come first.
    EXPECT_EQ(order, (std::vector<std::string>{".", "@schedules", "Z", "a", "\xC3\xA9"}));
}

TEST(Stored, RoundTrip) {
    // The sizes pass the limits of the shorter headers: 70000 bytes need a 32-bit length, and a
    // 40-byte name is over the 31 that fit into a one-byte string header.
    Pages pages{{".", Bytes(70000, 0x42)}, {"@active", {}}, {std::string(40, 'n'), b("v")}};
    Stored st{pages, stamp(5, 3, 11)};
    auto v = st.version();
    auto state = st.state();
    auto back = Stored::read(v, ByteView(*state));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, st);
    // Writing the entry read back gives the same bytes again, so the encoding is stable.
    EXPECT_EQ(back->state(), state);

    Stored deleted{std::nullopt, stamp(2, 0, 9)};
    auto dv = deleted.version();
    auto dback = Stored::read(dv, std::nullopt);
    ASSERT_TRUE(dback);
    EXPECT_EQ(*dback, deleted);
}

TEST(Storage, Variants) {
    Storage load = Storage::Load{};
    Storage save = Storage::Save{Stored{Pages{}, stamp(1, 0, 1)}};
    Storage forget = Storage::Forget{stamp(1, 0, 2)};
    // The indices pin the order of the alternatives: load, save, forget.
    EXPECT_EQ(load.index(), 0u);
    EXPECT_EQ(save.index(), 1u);
    EXPECT_EQ(forget.index(), 2u);
    EXPECT_TRUE(std::holds_alternative<Storage::Forget>(forget));
    EXPECT_EQ(std::get<Storage::Forget>(forget).stamp, stamp(1, 0, 2));
    // The size of a type is above zero in any case; the point is that `std::visit` accepts a
    // `Storage` directly.
    auto kind = std::visit([](const auto& op) { return sizeof(op) > 0; }, save);
    EXPECT_TRUE(kind);
}
