/*
 * Pins the msgpack writer and reader to exact bytes, with most cases sitting on either side of a
 * size limit. Writers append to a byte buffer that is compared as spaced, upper-case hex. Readers
 * start from such hex and give either a value or a Malformed, which is compared whole. Most tests
 * are tables run through one loop, so a new case is usually a new row.
 */
#include "tavox/core/schema/msgpack.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "hex.hpp"

namespace msgpack = tavox::core::schema::msgpack;
using msgpack::Malformed;
using msgpack::Reader;
using tavox::core::bytes::Bytes;
using tavox::test::hex;
using tavox::test::to_hex;

namespace {

// Runs one writer on an empty buffer and gives what it appended as hex. The lambdas passed in drop
// the writer's result, so a refused length would show up only as missing bytes.
template <class F>
std::string written(F&& f) {
    Bytes out;
    f(out);
    return to_hex(out);
}

// The count is clamped to the buffer's size, so an output shorter than expected fails the
// comparison instead of being read past its end.
std::string head(const Bytes& b, std::size_t n) {
    return to_hex(tavox::core::bytes::ByteView(b).first(std::min(n, b.size())));
}

}  // namespace

// The rows straddle each change of form. 127 is its own marker, 128 needs CC and one byte, 256
// needs CD and two. The number follows its marker with the high byte first, so 256 is 01 00.
TEST(Msgpack, UintTakesTheSmallestForm) {
    struct Case {
        std::uint64_t v;
        const char* bytes;
    } cases[] = {
        {127, "7F"},
        {128, "CC 80"},
        {255, "CC FF"},
        {256, "CD 01 00"},
        {65535, "CD FF FF"},
        {65536, "CE 00 01 00 00"},
        {4294967295ULL, "CE FF FF FF FF"},
        {4294967296ULL, "CF 00 00 00 01 00 00 00 00"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(written([&](Bytes& o) { msgpack::write_uint(o, c.v); }), c.bytes) << c.v;
    }
}

// Negative numbers are two's complement in the narrowest width that holds them. -32 still fits in
// the marker as E0. -33 takes D0 and one byte, 256 - 33 = 223 = DF, and -129 takes D1 and two,
// 65536 - 129 = 65407 = FF 7F.
TEST(Msgpack, SignedTakesTheSmallestForm) {
    struct Case {
        std::int64_t v;
        const char* bytes;
    } cases[] = {
        {5, "05"},
        {-1, "FF"},
        {-32, "E0"},
        {-33, "D0 DF"},
        {-128, "D0 80"},
        {-129, "D1 FF 7F"},
        {-32768, "D1 80 00"},
        {-32769, "D2 FF FF 7F FF"},
        {-2147483648LL, "D2 80 00 00 00"},
        {-2147483649LL, "D3 FF FF FF FF 7F FF FF FF"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(written([&](Bytes& o) { msgpack::write_int(o, c.v); }), c.bytes) << c.v;
        // And it reads back as the same Signed value.
        Bytes b = hex(c.bytes);
        Reader r(b);
        auto got = r.read_int();
        ASSERT_TRUE(got.has_value());
        // A number that is not negative reads back as Unsigned even though write_int wrote it: 5
        // becomes the single byte 05, which carries no trace of a signed source.
        if (c.v >= 0) {
            EXPECT_EQ(*got, msgpack::Int{msgpack::Unsigned{std::uint64_t(c.v)}});
        } else {
            EXPECT_EQ(*got, msgpack::Int{msgpack::Signed{c.v}});
        }
    }
}

// Both values would fit a four-byte float exactly, yet the eight-byte form is expected: the marker
// CB, then the double with its high byte first.
TEST(Msgpack, FloatsAreAlwaysNineBytes) {
    EXPECT_EQ(written([](Bytes& o) { msgpack::write_f64(o, 0.0); }), "CB 00 00 00 00 00 00 00 00");
    EXPECT_EQ(written([](Bytes& o) { msgpack::write_f64(o, 1.0); }), "CB 3F F0 00 00 00 00 00 00");
}

// Short strings and arrays carry their length in the marker: 31 gives A0 + 1F = BF, and 15 items
// give 9F. Binary has no such form, so even an empty one takes two bytes. Arrays have no one-byte
// count, so 16 items go straight to DC and two bytes.
TEST(Msgpack, StringBinaryAndCountHeaders) {
    auto str = [](std::size_t n) {
        Bytes o;
        msgpack::write_str(o, std::string(n, 'x'));
        return o;
    };
    EXPECT_EQ(head(str(31), 1), "BF");
    EXPECT_EQ(head(str(32), 2), "D9 20");
    EXPECT_EQ(head(str(256), 3), "DA 01 00");
    EXPECT_EQ(head(str(65536), 5), "DB 00 01 00 00");
    EXPECT_EQ(to_hex(str(0)), "A0");

    auto bin = [](std::size_t n) {
        Bytes o;
        // The parentheses matter: this is n bytes of value 7, where braces would list two bytes.
        msgpack::write_bin(o, Bytes(n, 7));
        return o;
    };
    EXPECT_EQ(to_hex(bin(0)), "C4 00");
    EXPECT_EQ(head(bin(255), 2), "C4 FF");
    EXPECT_EQ(head(bin(256), 3), "C5 01 00");

    EXPECT_EQ(written([](Bytes& o) { msgpack::write_array(o, 15); }), "9F");
    EXPECT_EQ(written([](Bytes& o) { msgpack::write_array(o, 16); }), "DC 00 10");
    EXPECT_EQ(written([](Bytes& o) { msgpack::write_array(o, 65536); }), "DD 00 01 00 00");
    EXPECT_EQ(written([](Bytes& o) { msgpack::write_map(o, 0); }), "80");
}

TEST(Msgpack, LengthsOf2To32OrMoreAreRefusedAndWriteNothing) {
    // 2^32 bytes of address space that nobody reads: a writer that copied
    // them would fault.
    const std::uint64_t n = std::uint64_t(1) << 32;
    void* p = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // The buffer starts with one byte, so the later check for 01 shows that a refusal neither
    // appends a partial header nor clears what was there.
    Bytes o{1};
    using msgpack::TooLong;
    EXPECT_EQ(msgpack::write_str(o, std::string_view(static_cast<const char*>(p), n)), std::unexpected(TooLong{n}));
    EXPECT_EQ(msgpack::write_bin(o, {static_cast<const std::uint8_t*>(p), n}), std::unexpected(TooLong{n}));
    EXPECT_EQ(msgpack::write_array(o, n), std::unexpected(TooLong{n}));
    EXPECT_EQ(msgpack::write_map(o, ~std::uint64_t(0)), std::unexpected(TooLong{~std::uint64_t(0)}));
    munmap(p, n);
    EXPECT_EQ(to_hex(o), "01");
    // The largest count that fits. Only the header is written, five bytes here, because the
    // entries are left to the caller.
    EXPECT_TRUE(msgpack::write_map(o, n - 1));
    EXPECT_EQ(to_hex(o), "01 DF FF FF FF FF");
    EXPECT_EQ(TooLong{n}.text(), "a length of 4294967296 is more than msgpack can write (at most 2^32 - 1)");
}

// A mismatch keeps the marker that was found and derives the "got" name from it: 0x90 becomes list
// and 0xc0 becomes none.
TEST(Msgpack, FailureTexts) {
    struct Case {
        Malformed failure;
        const char* text;
    } cases[] = {
        {Malformed::end(), "the payload ends in the middle of a value"},
        {Malformed::marker(0xc1), "msgpack marker 0xc1 is not a value of this library"},
        {Malformed::marker(0x00), "msgpack marker 0x00 is not a value of this library"},
        {Malformed::utf8(), "a string is not UTF-8"},
        {Malformed::trailing(), "the payload holds more than one value"},
        {Malformed::mismatch("str", 0x01), "expected str, got int"},
        {Malformed::mismatch("int", 0x90), "expected int, got list"},
        {Malformed::mismatch("bytes", 0xc0), "expected bytes, got none"},
        // A marker that starts no value is named as such, whatever was expected.
        {Malformed::mismatch("str", 0xc1), "msgpack marker 0xc1 is not a value of this library"},
        {Malformed::shape("an array of 2 items", "an array of another length"),
         "expected an array of 2 items, got an array of another length"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.failure.text(), c.text) << c.text;
}

TEST(Msgpack, ReadEdges) {
    using Read = std::function<Malformed(Reader&)>;
    // error() may be called only on a result that holds no value, so every row in this table must
    // be a read that fails.
    auto error = [](auto result) { return result.error(); };
    const Read int_ = [&](Reader& r) { return error(r.read_int()); };
    const Read str = [&](Reader& r) { return error(r.read_str()); };
    const Read bin = [&](Reader& r) { return error(r.read_bin()); };
    const Read nil = [&](Reader& r) { return error(r.read_nil()); };
    const Read array = [&](Reader& r) { return error(r.read_array_len()); };
    const Read map = [&](Reader& r) { return error(r.read_map_len()); };
    const Read kind = [&](Reader& r) { return error(r.kind()); };
    // The type is judged from the marker before any length: CA alone is a mismatch for an int, not
    // a cut-short payload. Lengths are then held against what is left. DA 00 05 promises five
    // bytes where three remain, and the last row promises 256 items where ten bytes remain, though
    // each item needs at least one.
    struct Case {
        const char* what;
        std::string bytes;
        Read read;
        Malformed failure;
    } cases[] = {
        {"an int cut short", "CC", int_, Malformed::end()},
        {"a float for an int", "CA", int_, Malformed::mismatch("int", 0xca)},
        {"an int for a str", "01", str, Malformed::mismatch("str", 0x01)},
        {"a str for bytes", "A1 61", bin, Malformed::mismatch("bytes", 0xa1)},
        {"false for nil", "C2", nil, Malformed::mismatch("none", 0xc2)},
        {"a map for an array", "80", array, Malformed::mismatch("list", 0x80)},
        {"an array for a map", "90", map, Malformed::mismatch("map", 0x90)},
        {"no value for an int", "C1", int_, Malformed::mismatch("int", 0xc1)},
        {"nothing", "", kind, Malformed::end()},
        {"an extension", "D4 00 00", kind, Malformed::marker(0xd4)},
        {"a string that is not UTF-8", "A2 C3 28", str, Malformed::utf8()},
        {"a str longer than the bytes left", "DA 00 05 61 62 63", str, Malformed::end()},
        {"a count larger than the bytes left", "DD 00 00 01 00 00 00 00 00 00 00 00 00 00 00", array,
         Malformed::end()},
    };
    for (const auto& c : cases) {
        Bytes b = hex(c.bytes);
        Reader r(b);
        EXPECT_EQ(c.read(r), c.failure) << c.what;
    }

    Bytes b = hex("D0 80");
    EXPECT_EQ(*Reader(b).read_int(), msgpack::Int{msgpack::Signed{-128}});
    // The largest 64-bit value has no signed counterpart, so it must stay Unsigned.
    b = hex("CF FF FF FF FF FF FF FF FF");
    EXPECT_EQ(*Reader(b).read_int(), msgpack::Int{msgpack::Unsigned{18446744073709551615ULL}});
    b = hex("90");
    EXPECT_EQ(*Reader(b).read_array_len(), 0u);
}

TEST(Msgpack, KindClassifiesEveryByte) {
    using K = msgpack::ValueKind;
    // Every marker range of the format: the kinds this library reads, and
    // the extensions and 0xc1 it refuses.
    struct Range {
        int first, last;
        std::optional<K> kind;
    } ranges[] = {
        {0x00, 0x7f, K::Int},   {0x80, 0x8f, K::Map},   {0x90, 0x9f, K::Array}, {0xa0, 0xbf, K::Str},
        {0xc0, 0xc0, K::Nil},   {0xc1, 0xc1, {}},       {0xc2, 0xc3, K::Bool},  {0xc4, 0xc6, K::Bin},
        {0xc7, 0xc9, {}},       {0xca, 0xcb, K::Float}, {0xcc, 0xd3, K::Int},   {0xd4, 0xd8, {}},
        {0xd9, 0xdb, K::Str},   {0xdc, 0xdd, K::Array}, {0xde, 0xdf, K::Map},   {0xe0, 0xff, K::Int},
    };
    // The first byte not yet covered. Each range has to start here, so a gap or an overlap stops
    // the test, and ending at 256 proves that no byte was left out.
    int next = 0;
    for (const auto& range : ranges) {
        ASSERT_EQ(range.first, next) << "the ranges cover every byte once";
        // The counter is an int because a byte-sized one would wrap from 0xff to 0 and never leave
        // the last range.
        for (int b = range.first; b <= range.last; ++b) {
            Bytes one{std::uint8_t(b)};
            // The marker alone is enough for kind(): 0xcc is an Int here although its value byte
            // is absent.
            auto k = Reader(one).kind();
            EXPECT_EQ(msgpack::kind_of(std::uint8_t(b)), range.kind) << b;
            if (range.kind)
                EXPECT_EQ(k, *range.kind) << b;
            else
                EXPECT_EQ(k.error(), Malformed::marker(std::uint8_t(b))) << b;
        }
        next = range.last + 1;
    }
    EXPECT_EQ(next, 256);
}

TEST(Msgpack, SkipWalksWithoutRecursion) {
    {
        // 0x91 is an array of one item, so this is a thousand arrays inside each other around an
        // empty one. Reaching the end shows that one skip took all 1001 bytes.
        Bytes b(1000, 0x91);
        b.push_back(0x90);
        Reader r(b);
        ASSERT_TRUE(r.skip().has_value());
        EXPECT_TRUE(r.at_end());
    }
    {
        // A million nested arrays: a recursive walk would overflow the stack under ASan.
        Bytes b(1000000, 0x91);
        b.push_back(0xc0);
        Reader r(b);
        ASSERT_TRUE(r.skip().has_value());
        EXPECT_TRUE(r.at_end());
    }
    // Skipping still validates. The second row fails on the bad text inside an array, and in the
    // last a map of two entries needs four values but has three.
    struct Case {
        const char* bytes;
        Malformed error;
    } cases[] = {
        {"81 A1 61", Malformed::end()},
        {"92 A1 FF 01", Malformed::utf8()},
        {"C7 01 00 00", Malformed::marker(0xc7)},
        {"CB 00 00", Malformed::end()},
        {"DF 00 00 00 02 01 02 03", Malformed::end()},
    };
    for (auto& c : cases) {
        Bytes b = hex(c.bytes);
        EXPECT_EQ(Reader(b).skip().error(), c.error) << c.bytes;
    }
    // A map of five entries, keyed a to e: nil, true, a four-byte float, one byte of binary, and
    // an array holding a one-byte and a nine-byte integer. A wrong width for any of them would put
    // the walk out of step with the markers after it.
    Bytes mixed = hex("85 A1 61 C0 A1 62 C3 A1 63 CA 3F 80 00 00 A1 64 C4 01 FF A1 65 92 01 D3 00 00 00 00 00 00 00 01");
    Reader r(mixed);
    ASSERT_TRUE(r.skip().has_value());
    EXPECT_TRUE(r.finish().has_value());
}

// The rejected rows each break a different rule: ED A0 80 would be U+D800, F4 90 80 80 would be
// U+110000, and a lone 80 continues nothing. The long rows put the fault after sixteen or
// seventeen ASCII bytes, so it lies beyond two whole eight-byte words.
TEST(Msgpack, Utf8Validation) {
    struct Case {
        const char* bytes;
        bool ok;
    } cases[] = {
        {"", true},
        {"61 62 63 64 65 66 67 68 69", true},
        {"C3 A9", true},
        {"E2 82 AC", true},
        {"F0 9F 98 80", true},
        {"C0 80", false},        // overlong NUL
        {"E0 80 80", false},     // overlong
        {"ED A0 80", false},     // surrogate
        {"F4 90 80 80", false},  // above U+10FFFF
        {"E2 82", false},        // cut short
        {"80", false},
        {"61 62 63 64 65 66 67 FF", false},
        // Short texts, and the tails after whole words of ASCII.
        {"61 62 63 64 65 66 67", true},
        {"61 62 63 64 65 66 FF", false},
        {"61 62 63 64 65 66 67 68 FF", false},
        {"61 62 63 64 65 66 67 68 C3 A9", true},
        {"C3 A9 61 62 63 64 65 66 67", true},
        {"61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 ED A0 80", false},
        {"61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 71 E2 82", false},
    };
    for (auto& c : cases) {
        Bytes b = hex(c.bytes);
        EXPECT_EQ(msgpack::is_utf8(tavox::core::bytes::text(b)), c.ok) << c.bytes;
    }
}
