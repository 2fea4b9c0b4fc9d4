#include "tavox/core/schema/msgpack.hpp"

#include <gtest/gtest.h>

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

template <class F>
std::string written(F&& f) {
    Bytes out;
    f(out);
    return to_hex(out);
}

std::string head(const Bytes& b, std::size_t n) {
    return to_hex(tavox::core::bytes::ByteView(b).first(std::min(n, b.size())));
}

}  // namespace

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
        if (c.v >= 0) {
            EXPECT_EQ(*got, msgpack::Int{msgpack::Unsigned{std::uint64_t(c.v)}});
        } else {
            EXPECT_EQ(*got, msgpack::Int{msgpack::Signed{c.v}});
        }
    }
}

TEST(Msgpack, FloatsAreAlwaysNineBytes) {
    EXPECT_EQ(written([](Bytes& o) { msgpack::write_f64(o, 0.0); }), "CB 00 00 00 00 00 00 00 00");
    EXPECT_EQ(written([](Bytes& o) { msgpack::write_f64(o, 1.0); }), "CB 3F F0 00 00 00 00 00 00");
}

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
    Bytes o{1};
    using msgpack::TooLong;
    EXPECT_EQ(msgpack::write_str(o, std::string_view(static_cast<const char*>(p), n)), std::unexpected(TooLong{n}));
    EXPECT_EQ(msgpack::write_bin(o, {static_cast<const std::uint8_t*>(p), n}), std::unexpected(TooLong{n}));
    EXPECT_EQ(msgpack::write_array(o, n), std::unexpected(TooLong{n}));
    EXPECT_EQ(msgpack::write_map(o, ~std::uint64_t(0)), std::unexpected(TooLong{~std::uint64_t(0)}));
    munmap(p, n);
    EXPECT_EQ(to_hex(o), "01");
    EXPECT_TRUE(msgpack::write_map(o, n - 1));
    EXPECT_EQ(to_hex(o), "01 DF FF FF FF FF");
    EXPECT_EQ(TooLong{n}.text(), "a length of 4294967296 is more than msgpack can write (at most 2^32 - 1)");
}

TEST(Msgpack, FailureTexts) {
    EXPECT_EQ(Malformed::end().text(), "the payload ends in the middle of a value");
    EXPECT_EQ(Malformed::marker(0xc1).text(), "msgpack marker 0xc1 is not a value of this library");
    EXPECT_EQ(Malformed::marker(0x00).text(), "msgpack marker 0x00 is not a value of this library");
    EXPECT_EQ(Malformed::utf8().text(), "a string is not UTF-8");
    EXPECT_EQ(Malformed::trailing().text(), "the payload holds more than one value");
}

TEST(Msgpack, ReadEdges) {
    {
        Bytes b = hex("CC");
        EXPECT_EQ(Reader(b).read_int().error(), Malformed::end());
    }
    {
        Bytes b = hex("D0 80");
        EXPECT_EQ(*Reader(b).read_int(), msgpack::Int{msgpack::Signed{-128}});
    }
    {
        Bytes b = hex("CF FF FF FF FF FF FF FF FF");
        EXPECT_EQ(*Reader(b).read_int(), msgpack::Int{msgpack::Unsigned{18446744073709551615ULL}});
    }
    {
        Bytes b = hex("CA");
        EXPECT_EQ(Reader(b).read_int().error(), Malformed::marker(0xca));
    }
    {
        Bytes b;
        EXPECT_EQ(Reader(b).kind().error(), Malformed::end());
    }
    {
        Bytes b = hex("C1");
        EXPECT_EQ(Reader(b).kind().error().text(), "msgpack marker 0xc1 is not a value of this library");
    }
    {
        Bytes b = hex("D4 00 00");
        EXPECT_EQ(Reader(b).kind().error(), Malformed::marker(0xd4));
    }
    {
        Bytes b = hex("A2 C3 28");
        EXPECT_EQ(Reader(b).read_str().error().text(), "a string is not UTF-8");
    }
    {
        Bytes b = hex("DA 00 05 61 62 63");
        EXPECT_EQ(Reader(b).read_str().error(), Malformed::end());
    }
    {
        Bytes b = hex("DD 00 00 01 00");
        b.resize(b.size() + 10, 0);
        EXPECT_EQ(Reader(b).read_array_len().error(), Malformed::end());
    }
    {
        Bytes b = hex("90");
        EXPECT_EQ(*Reader(b).read_array_len(), 0u);
    }
}

TEST(Msgpack, KindClassifiesEveryByte) {
    using K = msgpack::ValueKind;
    for (int b = 0; b < 256; ++b) {
        Bytes one{std::uint8_t(b)};
        auto k = Reader(one).kind();
        bool refused = b == 0xc1 || (b >= 0xc7 && b <= 0xc9) || (b >= 0xd4 && b <= 0xd8);
        if (refused) {
            EXPECT_EQ(k.error(), Malformed::marker(std::uint8_t(b))) << b;
            continue;
        }
        ASSERT_TRUE(k.has_value()) << b;
        K want = b <= 0x7f || b >= 0xe0 || (b >= 0xcc && b <= 0xd3) ? K::Int
                 : b <= 0x8f || b == 0xde || b == 0xdf             ? K::Map
                 : b <= 0x9f || b == 0xdc || b == 0xdd             ? K::Array
                 : b <= 0xbf || (b >= 0xd9 && b <= 0xdb)           ? K::Str
                 : b == 0xc0                                       ? K::Nil
                 : b == 0xc2 || b == 0xc3                          ? K::Bool
                 : b == 0xca || b == 0xcb                          ? K::Float
                                                                   : K::Bin;
        EXPECT_EQ(*k, want) << b;
    }
}

TEST(Msgpack, SkipWalksWithoutRecursion) {
    {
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
    Bytes mixed = hex("85 A1 61 C0 A1 62 C3 A1 63 CA 3F 80 00 00 A1 64 C4 01 FF A1 65 92 01 D3 00 00 00 00 00 00 00 01");
    Reader r(mixed);
    ASSERT_TRUE(r.skip().has_value());
    EXPECT_TRUE(r.finish().has_value());
}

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
    };
    for (auto& c : cases) {
        Bytes b = hex(c.bytes);
        EXPECT_EQ(msgpack::is_utf8(tavox::core::bytes::text(b)), c.ok) << c.bytes;
    }
}
