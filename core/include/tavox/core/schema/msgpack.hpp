// The msgpack byte layer: writers that append (or count) one header or value, and a
// borrowing cursor that classifies, reads and skips values.
//
// Only a subset is spoken: integers in their smallest form, float64 (float32
// read), str, bin, array, map, nil and booleans. Extension types and 0xc1 are
// refused.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tavox/core/bytes.hpp"

namespace tavox::core::schema::msgpack {

// The numbers are also the bits of a schema tree's kind masks.
enum class ValueKind : std::uint8_t { Nil, Bool, Int, Float, Str, Bin, Array, Map };

constexpr std::uint8_t bit(ValueKind kind) { return std::uint8_t(1u << unsigned(kind)); }

struct Unsigned {
    std::uint64_t value;
    bool operator==(const Unsigned&) const = default;
};
struct Signed {
    std::int64_t value;
    bool operator==(const Signed&) const = default;
};
// An integer as this layer reads and writes it; which variant a read gives
// follows the marker, not the value.
using Int = std::variant<Unsigned, Signed>;

// The kind of a marker byte; none for one this library does not speak.
constexpr std::optional<ValueKind> kind_of(std::uint8_t b) {
    if (b <= 0x7f || b >= 0xe0 || (b >= 0xcc && b <= 0xd3)) return ValueKind::Int;
    if (b <= 0x8f || b == 0xde || b == 0xdf) return ValueKind::Map;
    if (b <= 0x9f || b == 0xdc || b == 0xdd) return ValueKind::Array;
    if (b <= 0xbf || (b >= 0xd9 && b <= 0xdb)) return ValueKind::Str;
    if (b == 0xc0) return ValueKind::Nil;
    if (b == 0xc2 || b == 0xc3) return ValueKind::Bool;
    if (b == 0xca || b == 0xcb) return ValueKind::Float;
    if (b >= 0xc4 && b <= 0xc6) return ValueKind::Bin;
    return std::nullopt;
}

// A kind's name in the texts of mismatches ("expected str, got int").
std::string_view name(ValueKind kind);

struct Malformed {
    // Mismatch: a value of another kind than the reader wanted; Shape: a value
    // of the right kind in a form the reader refuses (a record of another
    // length, an integer out of range).
    enum class Kind : std::uint8_t { End, Marker, Utf8, Trailing, Mismatch, Shape };
    Kind kind = Kind::End;
    std::uint8_t byte = 0;  // the offending marker, for Kind::Marker and Kind::Mismatch
    // What was expected and what came, for Kind::Mismatch (expected only) and
    // Kind::Shape; texts that outlive the failure.
    std::string_view expected = {};
    std::string_view found = {};

    static constexpr Malformed end() { return {Kind::End, 0}; }
    static constexpr Malformed marker(std::uint8_t b) { return {Kind::Marker, b}; }
    static constexpr Malformed utf8() { return {Kind::Utf8, 0}; }
    static constexpr Malformed trailing() { return {Kind::Trailing, 0}; }
    // A marker that starts no value still reads as Marker.
    static constexpr Malformed mismatch(std::string_view expected, std::uint8_t b) {
        return {Kind::Mismatch, b, expected};
    }
    static constexpr Malformed shape(std::string_view expected, std::string_view found) {
        return {Kind::Shape, 0, expected, found};
    }

    std::string text() const;
    bool operator==(const Malformed&) const = default;
};

template <class T>
using Result = std::expected<T, Malformed>;

// A length msgpack has no header for: 2^32 or more bytes or elements.
// Refused by the writers, which then write nothing.
struct TooLong {
    std::uint64_t length;
    std::string text() const;
    bool operator==(const TooLong&) const = default;
};
using Written = std::expected<void, TooLong>;

inline constexpr std::uint64_t length_limit = std::uint64_t(1) << 32;

// Array and map header markers for write_count.
struct CountMarkers {
    std::uint8_t fix, m16, m32;
};
inline constexpr CountMarkers array_markers{0x90, 0xdc, 0xdd};
inline constexpr CountMarkers map_markers{0x80, 0xde, 0xdf};

inline constexpr std::uint8_t nil_byte = 0xc0;
inline constexpr std::uint8_t false_byte = 0xc2;
inline constexpr std::uint8_t true_byte = 0xc3;

// Where a writer below puts its bytes: `Append` appends them to a buffer,
// `Count` only counts them, for a size checked before anything is encoded,
// and `Fill` stores them into room made beforehand for exactly what a Count
// counted: no growth check a byte. Each writer is one template over all
// three, so a count is what would be written.
struct Append {
    bytes::Bytes& out;
    void byte(std::uint8_t b) { out.push_back(b); }
    // The low `n` bytes of `v`, most significant first.
    void be(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
    }
    void raw(const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }
};
struct Fill {
    std::uint8_t* at;
    void byte(std::uint8_t b) { *at++ = b; }
    void be(std::uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) *at++ = std::uint8_t(v >> (8 * i));
    }
    void raw(const std::uint8_t* p, std::size_t n) {
        if (n != 0) std::memcpy(at, p, n);
        at += n;
    }
};
struct Count {
    std::uint64_t size = 0;
    void byte(std::uint8_t) { ++size; }
    void be(std::uint64_t, int n) { size += std::uint64_t(n); }
    void raw(const std::uint8_t*, std::size_t n) { size += n; }
};

template <class Sink>
void put_uint(Sink& s, std::uint64_t v) {
    if (v < 128) {
        s.byte(std::uint8_t(v));
    } else if (v < 256) {
        s.byte(0xcc);
        s.byte(std::uint8_t(v));
    } else if (v < 65536) {
        s.byte(0xcd);
        s.be(v, 2);
    } else if (v < length_limit) {
        s.byte(0xce);
        s.be(v, 4);
    } else {
        s.byte(0xcf);
        s.be(v, 8);
    }
}

template <class Sink>
void put_int(Sink& s, std::int64_t v) {
    if (v >= 0) return put_uint(s, std::uint64_t(v));
    auto bits = std::uint64_t(v);
    if (v >= -32) {
        s.byte(std::uint8_t(bits));
    } else if (v >= -128) {
        s.byte(0xd0);
        s.be(bits, 1);
    } else if (v >= -32768) {
        s.byte(0xd1);
        s.be(bits, 2);
    } else if (v >= -2147483648LL) {
        s.byte(0xd2);
        s.be(bits, 4);
    } else {
        s.byte(0xd3);
        s.be(bits, 8);
    }
}

template <class Sink>
void put_f64(Sink& s, double v) {
    s.byte(0xcb);
    s.be(std::bit_cast<std::uint64_t>(v), 8);
}

// These refuse a length of 2^32 or more and then put nothing.
template <class Sink>
Written put_str(Sink& s, std::string_view text) {
    std::size_t n = text.size();
    if (n >= length_limit) return std::unexpected(TooLong{n});
    if (n < 32) {
        s.byte(std::uint8_t(0xa0 | n));
    } else if (n < 256) {
        s.byte(0xd9);
        s.byte(std::uint8_t(n));
    } else if (n < 65536) {
        s.byte(0xda);
        s.be(n, 2);
    } else {
        s.byte(0xdb);
        s.be(n, 4);
    }
    s.raw(reinterpret_cast<const std::uint8_t*>(text.data()), n);
    return {};
}

template <class Sink>
Written put_bin(Sink& s, bytes::ByteView bytes) {
    std::size_t n = bytes.size();
    if (n >= length_limit) return std::unexpected(TooLong{n});
    if (n < 256) {
        s.byte(0xc4);
        s.byte(std::uint8_t(n));
    } else if (n < 65536) {
        s.byte(0xc5);
        s.be(n, 2);
    } else {
        s.byte(0xc6);
        s.be(n, 4);
    }
    s.raw(bytes.data(), n);
    return {};
}

template <class Sink>
Written put_count(Sink& s, std::uint64_t n, CountMarkers markers) {
    if (n >= length_limit) return std::unexpected(TooLong{n});
    if (n < 16) {
        s.byte(std::uint8_t(markers.fix | n));
    } else if (n < 65536) {
        s.byte(markers.m16);
        s.be(n, 2);
    } else {
        s.byte(markers.m32);
        s.be(n, 4);
    }
    return {};
}

// The same, appended to a buffer.
void write_uint(bytes::Bytes& out, std::uint64_t v);
void write_int(bytes::Bytes& out, Int v);
void write_f64(bytes::Bytes& out, double v);
Written write_str(bytes::Bytes& out, std::string_view text);
Written write_bin(bytes::Bytes& out, bytes::ByteView bytes);
Written write_count(bytes::Bytes& out, std::uint64_t n, CountMarkers markers);

inline void write_int(bytes::Bytes& out, std::int64_t v) { write_int(out, Int{Signed{v}}); }
inline Written write_array(bytes::Bytes& out, std::uint64_t n) { return write_count(out, n, array_markers); }
inline Written write_map(bytes::Bytes& out, std::uint64_t n) { return write_count(out, n, map_markers); }
inline void write_nil(bytes::Bytes& out) { out.push_back(nil_byte); }
inline void write_bool(bytes::Bytes& out, bool b) { out.push_back(b ? true_byte : false_byte); }

// Whether the bytes are valid UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view text);

class Reader {
public:
    explicit Reader(bytes::ByteView data) : data_(data) {}

    // The kind of the next value; consumes nothing.
    Result<ValueKind> kind() const;
    Result<Int> read_int();
    Result<std::string_view> read_str();
    Result<bytes::ByteView> read_bin();
    Result<void> read_nil();
    Result<std::uint32_t> read_array_len();
    // A map header (0x80-0x8f, 0xde, 0xdf); the pair count is checked against the bytes left.
    Result<std::uint32_t> read_map_len();
    // One whole value, without recursion: nesting depth costs nothing.
    Result<void> skip();

    // Trailing when bytes remain: for readers that want exactly one value.
    Result<void> finish() const;

    std::size_t pos() const { return pos_; }
    void seek(std::size_t pos) { pos_ = pos; }
    std::size_t left() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ >= data_.size(); }
    // The next byte, which the caller knows is there.
    std::uint8_t peek() const { return data_[pos_]; }
    bytes::ByteView data() const { return data_; }
    // Consumes n bytes the caller has checked are left.
    bytes::ByteView take(std::size_t n) {
        bytes::ByteView out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // The big-endian field of n (1, 2, 4 or 8) bytes after the marker.
    Result<std::uint64_t> field(std::size_t n);

private:
    Result<std::uint32_t> length(std::uint8_t marker, std::uint8_t fix_base, std::uint8_t fix_mask,
                                 std::string_view expected, std::uint8_t m16, std::uint8_t m32);

    bytes::ByteView data_;
    std::size_t pos_ = 0;
};

}  // namespace tavox::core::schema::msgpack
