/*
 * Checks the zstd, lz4 and zlib codecs against the real zlib-style contract of the wrapper: text
 * and code lookups, round trips, the size bound given to decompression, and the error texts of
 * refused frames. Most tests pack generated bytes with each codec, then unpack them under a chosen
 * bound and compare either the bytes or the error. The zstd library is called directly only to
 * build a frame that the wrapper's own compression is not asked for here.
 */
#include "tavox/net/compress.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <random>

using tavox::core::bytes::Bytes;
using tavox::net::compress::Name;

namespace {

// The looping tests cover just the codecs listed here, so a new codec stays untested by them until
// it is added.
const Name all[] = {Name::zstd, Name::lz4, Name::zlib};

// Alternates 64-byte runs: bytes 0 to 63 repeat 0..6 and compress well, bytes 64 to 127 are random
// and hardly compress. The same size and seed give the same bytes.
Bytes mixed(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = (i / 64) % 2 ? std::uint8_t(rng()) : std::uint8_t(i % 7);
    return b;
}

}  // namespace

TEST(Compress, Names) {
    struct Case {
        const char* text;
        int code;  // -1: none
    } cases[] = {{"zstd", 0}, {"lz4", 1}, {"zlib", 2},  {"ZSTD", -1},
                 {"lz4 ", -1}, {"", -1},  {"brotli", -1}};
    for (auto c : cases) {
        auto n = Name::of(c.text);
        EXPECT_EQ(n ? int(n->code) : -1, c.code) << c.text;
        if (n) {
            EXPECT_EQ(n->name(), c.text);
        }
    }
    // 255 is the code for no codec, in both directions.
    EXPECT_EQ(Name::from_code(255), std::nullopt);
    EXPECT_EQ(tavox::net::compress::code_of(std::nullopt), 255);
}

TEST(Compress, RoundTripsUpToTheBound) {
    // Equal to the largest size below, so the last round trip sits exactly on the bound.
    const std::uint64_t bound = 262'144;
    for (Name codec : all) {
        for (std::size_t n : {0u, 1u, 100u, 4096u, 65'537u, 262'144u}) {
            Bytes in = mixed(n, std::uint32_t(n));
            Bytes packed = codec.compress(in);
            auto out = codec.decompress(packed, bound);
            ASSERT_TRUE(out.has_value()) << codec.name() << " " << n << ": " << out.error();
            EXPECT_EQ(*out, in) << codec.name() << " " << n;
        }
    }
}

TEST(Compress, ExactlyTheBoundPassesOneMoreIsRefused) {
    for (Name codec : all) {
        Bytes in(5000, 'x');
        Bytes packed = codec.compress(in);
        EXPECT_TRUE(codec.decompress(packed, 5000).has_value()) << codec.name();
        auto over = codec.decompress(packed, 4999);
        ASSERT_FALSE(over.has_value());
        if (codec == Name::zstd) {
            EXPECT_EQ(over.error(), "compressed frame without a size up to 4999 bytes");
        } else {
            EXPECT_EQ(over.error(), std::string(codec.name()) + " frame truncated or larger than 4999 bytes");
        }
    }
}

TEST(Compress, ZstdWithoutDeclaredSizeIsRefused) {
    Bytes in{'h', 'i'};
    ZSTD_CCtx* c = ZSTD_createCCtx();
    // With the whole input given in one ending call, zstd knows its size and could write it in the
    // header; this flag keeps it out.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    Bytes out(ZSTD_compressBound(in.size()));
    // A streaming end without a pledged size leaves the size out of the header.
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // Zero means the frame is complete and flushed, which one call can do because the output has
    // ZSTD_compressBound room.
    ASSERT_EQ(ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    out.resize(ob.pos);
    ASSERT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    auto r = Name::zstd.decompress(out, 262'144);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "compressed frame without a size up to 262144 bytes");
}

TEST(Compress, CorruptInputsAreRefusedByName) {
    Bytes in = mixed(20'000, 7);
    for (Name codec : all) {
        Bytes packed = codec.compress(in);
        std::string prefix = codec == Name::zstd ? "" : "corrupt " + std::string(codec.name()) + " frame: ";
        // Truncated.
        Bytes cut(packed.begin(), packed.begin() + std::ptrdiff_t(packed.size() / 2));
        auto r = codec.decompress(cut, 262'144);
        ASSERT_FALSE(r) << codec.name();
        // rfind from position 0 yields 0 only when the error starts with the prefix. Half a zstd
        // frame still has its header, so it passes the size check and fails as corrupt.
        EXPECT_EQ(r.error().rfind(codec == Name::zstd ? "corrupt zstd frame: " : prefix, 0), 0u) << r.error();
        // Garbage.
        Bytes junk(64, 0xAB);
        auto g = codec.decompress(junk, 262'144);
        ASSERT_FALSE(g) << codec.name();
        // Empty.
        EXPECT_FALSE(codec.decompress(Bytes{}, 262'144)) << codec.name();
    }
}

TEST(Compress, LzFourFramesUseIndependentBlocks) {
    Bytes packed = Name::lz4.compress(mixed(1000, 1));
    // Frame descriptor FLG byte after the 4-byte magic: bit 5 is block independence.
    ASSERT_GT(packed.size(), 5u);
    EXPECT_TRUE(packed[4] & 0x20);
    EXPECT_FALSE(packed[4] & 0x08);  // no content size
}

TEST(Compress, AppendsAfterExistingBytes) {
    Bytes in = mixed(10'000, 3);
    for (Name codec : all) {
        Bytes out{1, 2, 3};
        codec.compress_into(in, out);
        Bytes back{9};
        ASSERT_TRUE(codec.decompress_into(tavox::core::bytes::ByteView(out).subspan(3), 10'000, back));
        EXPECT_EQ(back[0], 9);
        EXPECT_EQ(Bytes(back.begin() + 1, back.end()), in);
        // A failure leaves what was there.
        Bytes keep{7};
        // One byte under the 10,000 needed; the output must come back with its single old byte and
        // no partial data.
        EXPECT_FALSE(codec.decompress_into(tavox::core::bytes::ByteView(out).subspan(3), 9'999, keep));
        EXPECT_EQ(keep, Bytes{7});
    }
}
