// Test helpers: bytes from and to spaced hexadecimal.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "tavox/core/bytes.hpp"
#include "tavox/core/schema/msgpack.hpp"

namespace tavox::test {

// Digits pair up across whatever stands between them, so "4 1" gives 0x41 just as "41" does. Other
// characters are skipped without an error, and a last digit without a partner is dropped. A "0x"
// prefix breaks the pairing, because its 0 counts as a digit: "0x41" gives the single byte 04.
inline core::bytes::Bytes hex(std::string_view text) {
    core::bytes::Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(std::uint8_t(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// The space goes before each byte but the first, so bytes 4F 0A give "4F 0A" and empty input gives
// an empty string.
inline std::string to_hex(core::bytes::ByteView bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace tavox::test

namespace tavox::core::schema::msgpack {

// A failed comparison shows the failure's text.
inline void PrintTo(const Malformed& m, std::ostream* os) { *os << m.text(); }

}  // namespace tavox::core::schema::msgpack
