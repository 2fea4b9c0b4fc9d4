/*
 * Turns byte slices into zstd, lz4 or zlib frames and back, the codec being picked by the code a
 * Name holds. Both directions append to the caller's buffer; decompression also takes an upper
 * bound on its output and, when it fails, cuts the buffer back to its former length and returns a
 * text. The zstd path needs the content size in the frame header, while the lz4 and zlib paths
 * grow the buffer as they decode. Library contexts are kept per thread and start each call afresh.
 */
#include "tavox/net/compress.hpp"

#include <fmt/format.h>
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tavox/core/broken.hpp"

namespace tavox::net::compress {

namespace {

constexpr int zstd_level = 3;
constexpr int zlib_level = 1;

// Contexts are costly to make and hold no state between calls once reset, so
// each thread keeps one of each.
struct ZstdC {
    // A failed creation leaves null, which compress_into checks before use; zstd accepts null when
    // freeing.
    ZSTD_CCtx* p = ZSTD_createCCtx();
    ~ZstdC() { ZSTD_freeCCtx(p); }
};
struct ZstdD {
    ZSTD_DCtx* p = ZSTD_createDCtx();
    ~ZstdD() { ZSTD_freeDCtx(p); }
};
struct Lz4D {
    LZ4F_dctx* p = nullptr;
    Lz4D() {
        // Forced to null on failure, so that lz4_decompress can test it and the destructor frees
        // nothing.
        if (LZ4F_isError(LZ4F_createDecompressionContext(&p, LZ4F_VERSION))) p = nullptr;
    }
    ~Lz4D() { LZ4F_freeDecompressionContext(p); }
};
struct Deflate {
    z_stream s{};
    // Members are initialised in order, so s is already zeroed when deflateInit reads its
    // allocator fields; null there selects zlib's own allocator.
    bool ok = deflateInit(&s, zlib_level) == Z_OK;
    ~Deflate() {
        if (ok) deflateEnd(&s);
    }
};
struct Inflate {
    z_stream s{};
    bool ok = inflateInit(&s) == Z_OK;
    ~Inflate() {
        if (ok) inflateEnd(&s);
    }
};

LZ4F_preferences_t lz4_preferences() {
    LZ4F_preferences_t p;
    std::memset(&p, 0, sizeof p);
    p.frameInfo.blockMode = LZ4F_blockIndependent;
    p.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    p.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    // Zero means unknown and keeps the size out of the frame header, which is why lz4_decompress
    // has to find its output size by growing.
    p.frameInfo.contentSize = 0;
    return p;
}

// Bytes to add to `out` for an output of unknown size: grows geometrically
// from a guess and never past `room`.
std::size_t next_step(std::size_t have, std::size_t guess, std::size_t room) {
    // With 200,000 bytes made and a guess of 65,536 the step is 200,000, which doubles the output;
    // if only 11 more are allowed, it is 11.
    std::size_t step = std::max<std::size_t>(have, guess);
    return std::min(step, room);
}

std::expected<void, std::string> zstd_decompress(ByteView in, std::uint64_t bound, Bytes& out) {
    unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
    // Checked before the output is resized, so a frame that declares more than the bound costs no
    // allocation.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > bound) {
        return std::unexpected(fmt::format("compressed frame without a size up to {} bytes", bound));
    }
    thread_local ZstdD d;
    if (!d.p) core::broken::invariant("a zstd context can always be made");
    std::size_t start = out.size();
    out.resize(start + size);
    // The capacity is exactly the declared size, so a frame that holds more comes back as an error
    // and never writes past the buffer.
    std::size_t got = ZSTD_decompressDCtx(d.p, out.data() + start, size, in.data(), in.size());
    if (ZSTD_isError(got)) {
        out.resize(start);
        return std::unexpected(fmt::format("corrupt zstd frame: {}", ZSTD_getErrorName(got)));
    }
    if (got != size) {
        out.resize(start);
        return std::unexpected(
            std::string("corrupt zstd frame: the content is shorter than its declared size"));
    }
    return {};
}

std::expected<void, std::string> lz4_decompress(ByteView in, std::uint64_t bound, Bytes& out) {
    thread_local Lz4D d;
    if (!d.p) core::broken::invariant("an lz4 context can always be made");
    // Drops what an earlier call on this thread may have left when it stopped inside a frame.
    LZ4F_resetDecompressionContext(d.p);
    const std::size_t start = out.size();
    // At most bound + 1 bytes are produced: one more than allowed tells "larger".
    const std::uint64_t most = bound + 1 == 0 ? bound : bound + 1;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    std::size_t hint = 1;
    while (true) {
        std::size_t room = std::size_t(std::min<std::uint64_t>(most - produced, SIZE_MAX));
        // Grows only when the last resize is used up; a round that left space goes on filling it.
        if (out.size() - start == produced) {
            if (room == 0) break;
            out.resize(start + produced + next_step(produced, std::max<std::size_t>(65'536, 4 * in.size()), room));
        }
        std::size_t dst = out.size() - start - produced;
        std::size_t src = in.size() - consumed;
        // dst and src go in as the space and input available and come back as the bytes written
        // and read. The result is 0 at the end of a frame, otherwise an error or a hint of the
        // input wanted next.
        hint = LZ4F_decompress(d.p, out.data() + start + produced, &dst, in.data() + consumed, &src,
                               nullptr);
        if (LZ4F_isError(hint)) {
            out.resize(start);
            return std::unexpected(fmt::format("corrupt lz4 frame: {}", LZ4F_getErrorName(hint)));
        }
        produced += dst;
        consumed += src;
        // A zero hint with input left means another frame follows; the loop decodes it behind the
        // first.
        if (hint == 0 && consumed == in.size()) break;  // every frame ended
        // When the input is used up but bytes still came out, the context may hold more, so
        // another round runs. Only a round without progress means a cut frame; empty input ends
        // here too.
        if ((consumed == in.size() && dst == 0) || (src == 0 && dst == 0)) {
            out.resize(start);
            return std::unexpected(std::string("corrupt lz4 frame: the frame is incomplete"));
        }
        if (produced >= most) break;
    }
    out.resize(start + produced);
    if (produced > bound) {
        out.resize(start);
        return std::unexpected(fmt::format("lz4 frame truncated or larger than {} bytes", bound));
    }
    return {};
}

std::expected<void, std::string> zlib_decompress(ByteView in, std::uint64_t bound, Bytes& out) {
    thread_local Inflate z;
    if (!z.ok) core::broken::invariant("a zlib context can always be made");
    inflateReset(&z.s);
    const std::size_t start = out.size();
    const std::uint64_t most = bound + 1 == 0 ? bound : bound + 1;
    std::size_t produced = 0;
    z.s.next_in = const_cast<Bytef*>(in.data());
    std::size_t in_left = in.size();
    bool ended = false;
    // With a bound of 10, most is 11: a stream of 10 bytes ends with one to spare, while a longer
    // one fills all 11 and is refused after the loop.
    while (produced < most) {
        std::size_t room = std::size_t(std::min<std::uint64_t>(most - produced, SIZE_MAX));
        if (out.size() - start == produced) {
            out.resize(start + produced + next_step(produced, std::max<std::size_t>(65'536, 4 * in.size()), room));
        }
        std::size_t space = out.size() - start - produced;
        uInt avail_out = uInt(std::min<std::size_t>(space, 1u << 30));
        uInt avail_in = uInt(std::min<std::size_t>(in_left, 1u << 30));
        // Set anew each round because the resize may have moved the buffer; next_in is advanced by
        // inflate itself.
        z.s.next_out = out.data() + start + produced;
        z.s.avail_out = avail_out;
        z.s.avail_in = avail_in;
        int rc = inflate(&z.s, Z_NO_FLUSH);
        produced += avail_out - z.s.avail_out;
        in_left -= avail_in - z.s.avail_in;
        if (rc == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (rc == Z_BUF_ERROR && z.s.avail_out != 0) {
            // No progress possible with output room left: the input ran out.
            out.resize(start);
            return std::unexpected(std::string("corrupt zlib frame: the stream is incomplete"));
        }
        // Z_BUF_ERROR gets this far only when the output is full, which the next round cures by
        // growing.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            out.resize(start);
            const char* why = z.s.msg ? z.s.msg : zError(rc);
            return std::unexpected(fmt::format("corrupt zlib frame: {}", why));
        }
        if (in_left == 0 && z.s.avail_out != 0) {
            out.resize(start);
            return std::unexpected(std::string("corrupt zlib frame: the stream is incomplete"));
        }
    }
    out.resize(start + produced);
    if (produced > bound) {
        out.resize(start);
        return std::unexpected(fmt::format("zlib frame truncated or larger than {} bytes", bound));
    }
    (void)ended;
    return {};
}

}  // namespace

std::optional<Name> Name::of(std::string_view text) {
    if (text == "zstd") return zstd;
    if (text == "lz4") return lz4;
    if (text == "zlib") return zlib;
    return std::nullopt;
}

// Other codes must be stopped here, because name, compress_into and decompress_into take every
// code but 0 and 1 for zlib.
std::optional<Name> Name::from_code(std::uint8_t code) {
    if (code <= 2) return Name{code};
    return std::nullopt;
}

std::string_view Name::name() const {
    switch (code) {
        case 0: return "zstd";
        case 1: return "lz4";
        default: return "zlib";
    }
}

Bytes Name::compress(ByteView in) const {
    Bytes out;
    compress_into(in, out);
    return out;
}

// The output is first sized for the expected worst case, then cut to what was written. The input
// must not lie inside out, since the resize may move its storage.
void Name::compress_into(ByteView in, Bytes& out) const {
    const std::size_t start = out.size();
    if (code == 0) {
        thread_local ZstdC c;
        if (!c.p) core::broken::invariant("a zstd context can always be made");
        out.resize(start + ZSTD_compressBound(in.size()));
        // compress2 records the content size in the frame header.
        ZSTD_CCtx_reset(c.p, ZSTD_reset_session_and_parameters);
        // The reset above also restored the default parameters, so they are set again on each
        // call.
        ZSTD_CCtx_setParameter(c.p, ZSTD_c_compressionLevel, zstd_level);
        // zstd_decompress refuses a frame that does not state its size.
        ZSTD_CCtx_setParameter(c.p, ZSTD_c_contentSizeFlag, 1);
        std::size_t n = ZSTD_compress2(c.p, out.data() + start, out.size() - start, in.data(), in.size());
        if (ZSTD_isError(n)) core::broken::invariant("zstd compression of a slice cannot fail");
        out.resize(start + n);
    } else if (code == 1) {
        LZ4F_preferences_t prefs = lz4_preferences();
        // The bound depends on the preferences, so both calls must get the same ones.
        out.resize(start + LZ4F_compressFrameBound(in.size(), &prefs));
        std::size_t n = LZ4F_compressFrame(out.data() + start, out.size() - start, in.data(), in.size(), &prefs);
        if (LZ4F_isError(n)) core::broken::invariant("writing to a vector cannot fail");
        out.resize(start + n);
    } else {
        thread_local Deflate z;
        if (!z.ok) core::broken::invariant("a zlib context can always be made");
        deflateReset(&z.s);
        std::size_t cap = deflateBound(&z.s, uLong(in.size()));
        out.resize(start + cap);
        // zlib counts in 32 bits: feed and drain in slices.
        constexpr std::size_t slice = std::size_t(1) << 30;
        std::size_t in_at = 0, out_at = start;
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (out_at == out.size()) out.resize(out.size() + std::max<std::size_t>(cap / 4, 4096));
            uInt give = uInt(std::min(in.size() - in_at, slice));
            uInt room = uInt(std::min(out.size() - out_at, slice));
            z.s.next_in = const_cast<Bytef*>(in.data() + in_at);
            z.s.avail_in = give;
            z.s.next_out = out.data() + out_at;
            z.s.avail_out = room;
            // For 2.5 GiB of input, the first two slices go in with Z_NO_FLUSH and the last half
            // with Z_FINISH. Once true this stays true, as zlib requires Z_FINISH to be repeated
            // until the stream ends.
            bool last = in.size() - in_at == give;
            rc = deflate(&z.s, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                core::broken::invariant("finishing a vector cannot fail");
            }
            in_at += give - z.s.avail_in;
            out_at += room - z.s.avail_out;
        }
        out.resize(out_at);
    }
}

std::expected<Bytes, std::string> Name::decompress(ByteView in, std::uint64_t bound) const {
    Bytes out;
    auto r = decompress_into(in, bound, out);
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

// Even after a failure out may have been reallocated, so pointers into it do not survive the call.
std::expected<void, std::string> Name::decompress_into(ByteView in, std::uint64_t bound,
                                                       Bytes& out) const {
    switch (code) {
        case 0: return zstd_decompress(in, bound, out);
        case 1: return lz4_decompress(in, bound, out);
        default: return zlib_decompress(in, bound, out);
    }
}

}  // namespace tavox::net::compress
