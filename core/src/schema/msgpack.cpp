/*
 * Writes and reads single msgpack values. The write functions wrap the output in an Append and
 * leave the choice of marker to the put functions. Reader keeps a position in a byte view: kind
 * only looks at the next marker, while the read functions consume the marker first and then the
 * length and body, checking the bytes left before each step. A failed read may leave the position
 * past the marker, so the reader cannot be used to try another type afterwards.
 */
#include "tavox/core/schema/msgpack.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "tavox/core/try.hpp"

namespace tavox::core::schema::msgpack {

std::string_view name(ValueKind kind) {
    // Indexed by the enumerator's value, so the order here must follow ValueKind.
    static constexpr std::string_view names[] = {"none", "bool", "int", "float", "str", "bytes", "list", "map"};
    return names[unsigned(kind)];
}

std::string Malformed::text() const {
    switch (kind) {
        case Kind::End: return "the payload ends in the middle of a value";
        case Kind::Marker: return fmt::format("msgpack marker {:#04x} is not a value of this library", byte);
        case Kind::Utf8: return "a string is not UTF-8";
        case Kind::Trailing: return "the payload holds more than one value";
        case Kind::Mismatch:
            // byte is the marker that was found. If it belongs to no kind, there is nothing to
            // name after "got", and the text for an unknown marker is used instead.
            if (auto k = kind_of(byte)) return fmt::format("expected {}, got {}", expected, name(*k));
            return marker(byte).text();
        case Kind::Shape: return fmt::format("expected {}, got {}", expected, found);
    }
    return "the payload ends in the middle of a value";
}

std::string TooLong::text() const {
    return fmt::format("a length of {} is more than msgpack can write (at most 2^32 - 1)", length);
}

namespace {

// Big-endian: the bytes 01 02 give 0x0102, which is 258. With n above 8 the leading bytes would be
// shifted out.
std::uint64_t get_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

void write_uint(bytes::Bytes& out, std::uint64_t v) {
    Append a{out};
    put_uint(a, v);
}

void write_int(bytes::Bytes& out, Int v) {
    Append a{out};
    if (auto* u = std::get_if<Unsigned>(&v)) return put_uint(a, u->value);
    put_int(a, std::get<Signed>(v).value);
}

void write_f64(bytes::Bytes& out, double v) {
    Append a{out};
    put_f64(a, v);
}

Written write_str(bytes::Bytes& out, std::string_view text) {
    Append a{out};
    return put_str(a, text);
}

Written write_bin(bytes::Bytes& out, bytes::ByteView bytes) {
    Append a{out};
    return put_bin(a, bytes);
}

Written write_count(bytes::Bytes& out, std::uint64_t n, CountMarkers markers) {
    Append a{out};
    return put_count(a, n, markers);
}

bool is_utf8(std::string_view text) {
    auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t n = text.size(), i = 0;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    std::uint64_t word = 0;
    // A short ASCII text (a field name, a short key) in one pass, without
    // branching on each byte.
    if (n < 8) {
        // One OR collects the high bits of all bytes. If any is set, the text still goes through
        // the full check below.
        std::uint8_t any = 0;
        for (std::size_t k = 0; k < n; ++k) any |= p[k];
        if ((any & 0x80) == 0) return true;
    }
    while (i < n) {
        // Eight ASCII bytes at a time: the common case for names and keys.
        if (i + 8 <= n) {
            std::memcpy(&word, p + i, 8);
            if ((word & high) == 0) {
                i += 8;
                continue;
            }
        } else if (n >= 8) {
            // The tail within the last eight bytes, all ASCII: done.
            std::memcpy(&word, p + n - 8, 8);
            if ((word & high) == 0) return true;
        }
        std::uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The lead byte gives the length and the first bits of the code point. 0xc0 and 0xc1 could
        // only start overlong forms, and anything above 0xf4 lies past U+10FFFF, so both are
        // refused, as is a stray continuation byte.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Subtracting from n keeps the test free of overflow, and the loop below relies on it to
        // stay inside the text.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            std::uint8_t cc = p[i + k];
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // The lead byte alone does not rule out every bad form: e0 80 80 decodes to 0, which is
        // overlong, ed a0 80 to the surrogate 0xd800, and f4 90 80 80 to 0x110000, which is too
        // large.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

Result<ValueKind> Reader::kind() const {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = data_[pos_];
    if (auto k = kind_of(b)) return *k;
    return std::unexpected(Malformed::marker(b));
}

// Reads an n-byte big-endian number after a marker. When too few bytes are left the position does
// not move.
Result<std::uint64_t> Reader::field(std::size_t n) {
    if (left() < n) return std::unexpected(Malformed::end());
    std::uint64_t v = get_be(data_.data() + pos_, n);
    pos_ += n;
    return v;
}

Result<Int> Reader::read_int() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = data_[pos_++];
    if (b <= 0x7f) return Int{Unsigned{b}};
    // A negative fixint is its own two's complement byte: 0xff is -1 and 0xe0 is -32.
    if (b >= 0xe0) return Int{Signed{std::int8_t(b)}};
    if (b >= 0xcc && b <= 0xcf) {
        // The low bits of the marker give the width as a power of two: 0xcd is one above 0xcc, so
        // two bytes follow.
        std::size_t n = std::size_t(1) << (b - 0xcc);
        TAVOX_TRY(v, field(n));
        return Int{Unsigned{*v}};
    }
    if (b >= 0xd0 && b <= 0xd3) {
        std::size_t n = std::size_t(1) << (b - 0xd0);
        TAVOX_TRY(v, field(n));
        int shift = int(64 - 8 * n);
        // Sign-extend the n-byte two's complement value.
        auto s = std::int64_t(*v << shift) >> shift;
        return Int{Signed{s}};
    }
    return std::unexpected(Malformed::mismatch("int", b));
}

// The returned view points into the payload without a copy, so it must not outlive those bytes.
Result<std::string_view> Reader::read_str() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = data_[pos_++];
    std::uint64_t n;
    if (b >= 0xa0 && b <= 0xbf) {
        n = b & 0x1f;
    } else if (b >= 0xd9 && b <= 0xdb) {
        TAVOX_TRY(v, field(std::size_t(1) << (b - 0xd9)));
        n = *v;
    } else {
        return std::unexpected(Malformed::mismatch("str", b));
    }
    // Comparing with the bytes left, rather than adding n to pos_, cannot overflow for a huge
    // length.
    if (left() < n) return std::unexpected(Malformed::end());
    std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    if (!is_utf8(s)) return std::unexpected(Malformed::utf8());
    return s;
}

Result<bytes::ByteView> Reader::read_bin() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = data_[pos_++];
    if (b < 0xc4 || b > 0xc6) return std::unexpected(Malformed::mismatch("bytes", b));
    TAVOX_TRY(n, field(std::size_t(1) << (b - 0xc4)));
    if (left() < *n) return std::unexpected(Malformed::end());
    return take(*n);
}

Result<void> Reader::read_nil() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = data_[pos_++];
    if (b != 0xc0) return std::unexpected(Malformed::mismatch("none", b));
    return {};
}

Result<std::uint32_t> Reader::length(std::uint8_t marker, std::uint8_t fix_base, std::uint8_t fix_mask,
                                     std::string_view expected, std::uint8_t m16, std::uint8_t m32) {
    std::uint64_t n;
    // The short form carries the count in the marker: 0x93 with mask 0x0f leaves 0x90, the list
    // base, and a count of 3.
    if ((marker & ~fix_mask) == fix_base) {
        n = marker & fix_mask;
    } else if (marker == m16) {
        TAVOX_TRY(v, field(2));
        n = *v;
    } else if (marker == m32) {
        TAVOX_TRY(v, field(4));
        n = *v;
    } else {
        return std::unexpected(Malformed::mismatch(expected, marker));
    }
    // Every element takes at least one byte: a larger count cannot be honoured.
    if (n > left()) return std::unexpected(Malformed::end());
    return std::uint32_t(n);
}

Result<std::uint32_t> Reader::read_array_len() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = data_[pos_++];
    return length(b, 0x90, 0x0f, "list", 0xdc, 0xdd);
}

Result<std::uint32_t> Reader::read_map_len() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = data_[pos_++];
    return length(b, 0x80, 0x0f, "map", 0xde, 0xdf);
}

Result<void> Reader::skip() {
    // The counter is bounded by the payload's length: every count was checked
    // against the bytes left.
    std::uint64_t todo = 1;
    while (todo > 0) {
        TAVOX_TRY(k, kind());
        --todo;
        // kind has not moved the position, so each case must consume its value, marker included.
        switch (*k) {
            case ValueKind::Nil:
            case ValueKind::Bool: ++pos_; break;
            case ValueKind::Int: {
                TAVOX_TRY(v, read_int());
                break;
            }
            case ValueKind::Float: {
                // The marker plus 4 bytes for a 32-bit float, or plus 8 for a 64-bit one.
                std::size_t n = data_[pos_] == 0xca ? 5 : 9;
                if (left() < n) return std::unexpected(Malformed::end());
                pos_ += n;
                break;
            }
            case ValueKind::Str: {
                TAVOX_TRY(v, read_str());
                break;
            }
            case ValueKind::Bin: {
                TAVOX_TRY(v, read_bin());
                break;
            }
            case ValueKind::Array: {
                TAVOX_TRY(n, read_array_len());
                todo += *n;
                break;
            }
            case ValueKind::Map: {
                TAVOX_TRY(n, read_map_len());
                // Each entry is a key and a value; widening first keeps the doubling from
                // overflowing 32 bits.
                todo += 2 * std::uint64_t(*n);
                break;
            }
        }
    }
    return {};
}

Result<void> Reader::finish() const {
    if (!at_end()) return std::unexpected(Malformed::trailing());
    return {};
}

}  // namespace tavox::core::schema::msgpack
