// Inline msgpack writers for the schema writer's hot path: the same bytes as
// the core's writers, appended with one insert per value instead of a push per byte.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <tavox/core/bytes.hpp>

namespace tavox::py::schema::emit {

using core::bytes::Bytes;

inline void append(Bytes& out, const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

// A marker followed by n big-endian bytes of v.
inline void marked(Bytes& out, std::uint8_t marker, std::uint64_t v, int n) {
    // Room for the marker and at most eight payload bytes, so n must be 1 to 8. An n of 0 would
    // shift by the full 64 bits, which C++ leaves undefined.
    std::uint8_t buf[9];
    buf[0] = marker;
    // The swap puts the low n bytes of v at the top in reverse, and the shift brings them down to
    // where memcpy takes them on a little-endian host. For v = 0x1234 and n = 2 the swap gives
    // 0x3412000000000000, the shift by 48 gives 0x3412, and memory holds 12 34.
    std::uint64_t be = std::byteswap(v) >> (8 * (8 - n));
    std::memcpy(buf + 1, &be, std::size_t(n));
    append(out, buf, std::size_t(n) + 1);
}

inline void write_uint(Bytes& out, std::uint64_t v) {
    if (v < 128) {
        out.push_back(std::uint8_t(v));
    } else if (v < 256) {
        marked(out, 0xcc, v, 1);
    } else if (v < 65536) {
        marked(out, 0xcd, v, 2);
    } else if (v < (std::uint64_t(1) << 32)) {
        marked(out, 0xce, v, 4);
    } else {
        marked(out, 0xcf, v, 8);
    }
}

inline void write_int(Bytes& out, std::int64_t s) {
    // Non-negative values take the unsigned forms, so 200 goes out as cc c8.
    if (s >= 0) return write_uint(out, std::uint64_t(s));
    auto bits = std::uint64_t(s);
    // From -1 down to -32 the low byte is its own marker: -5 is fb. Below that a marker leads, and
    // -200 is d1 ff 38.
    if (s >= -32) {
        out.push_back(std::uint8_t(bits));
    } else if (s >= -128) {
        marked(out, 0xd0, bits & 0xff, 1);
    } else if (s >= -32768) {
        marked(out, 0xd1, bits & 0xffff, 2);
    } else if (s >= -2147483648LL) {
        marked(out, 0xd2, bits & 0xffffffff, 4);
    } else {
        marked(out, 0xd3, bits, 8);
    }
}

inline void write_f64(Bytes& out, double v) { marked(out, 0xcb, std::bit_cast<std::uint64_t>(v), 8); }
inline void write_nil(Bytes& out) { out.push_back(0xc0); }
inline void write_bool(Bytes& out, bool b) { out.push_back(b ? 0xc3 : 0xc2); }

// The low four bits of fix hold a small count: an array of 3 is 93, one of 16 is dc 00 10. The
// widest form has four bytes, so n must be below 2^32.
inline void write_count(Bytes& out, std::uint64_t n, std::uint8_t fix, std::uint8_t m16, std::uint8_t m32) {
    if (n < 16) {
        out.push_back(std::uint8_t(fix | n));
    } else if (n < 65536) {
        marked(out, m16, n, 2);
    } else {
        marked(out, m32, n, 4);
    }
}
inline void write_array(Bytes& out, std::uint64_t n) { write_count(out, n, 0x90, 0xdc, 0xdd); }
inline void write_map(Bytes& out, std::uint64_t n) { write_count(out, n, 0x80, 0xde, 0xdf); }

inline void write_str(Bytes& out, std::string_view s) {
    std::size_t n = s.size();
    if (n < 32) {
        out.push_back(std::uint8_t(0xa0 | n));
    } else if (n < 256) {
        marked(out, 0xd9, n, 1);
    } else if (n < 65536) {
        marked(out, 0xda, n, 2);
    } else {
        marked(out, 0xdb, n, 4);
    }
    append(out, s.data(), n);
}

inline void write_bin(Bytes& out, core::bytes::ByteView b) {
    std::size_t n = b.size();
    // Binary has no one-byte form, so an empty value still takes two bytes, c4 00.
    if (n < 256) {
        marked(out, 0xc4, n, 1);
    } else if (n < 65536) {
        marked(out, 0xc5, n, 2);
    } else {
        marked(out, 0xc6, n, 4);
    }
    append(out, b.data(), n);
}

}  // namespace tavox::py::schema::emit
