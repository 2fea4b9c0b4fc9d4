// Codecs of compressed data frames. Every compressed payload is one complete,
// self-contained stream, so frames are decompressed one by one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavox/core/bytes.hpp"

namespace tavox::net::compress {

using core::bytes::Bytes;
using core::bytes::ByteView;

// A codec, one byte on the wire: 0 zstd, 1 lz4, 2 zlib. Where an optional
// codec is held in one byte, `none_code` (255) stands for none.
struct Name {
    std::uint8_t code = 0;

    static const Name zstd;
    static const Name lz4;
    static const Name zlib;
    static constexpr std::uint8_t none_code = 255;

    // The codec named exactly `text` ("zstd", "lz4", "zlib"), case included.
    static std::optional<Name> of(std::string_view text);
    // The codec of a one-byte code, none for 255 or any unknown code.
    static std::optional<Name> from_code(std::uint8_t code);

    std::string_view name() const;

    // A fresh compressed stream of `in`.
    Bytes compress(ByteView in) const;
    // Appends the compressed stream of `in` to `out`.
    void compress_into(ByteView in, Bytes& out) const;

    // The decompressed bytes, at most `bound` of them, or an error text.
    std::expected<Bytes, std::string> decompress(ByteView in, std::uint64_t bound) const;
    // Appends the decompressed bytes to `out` (nothing on error); at most
    // `bound` bytes are added.
    std::expected<void, std::string> decompress_into(ByteView in, std::uint64_t bound,
                                                     Bytes& out) const;

    auto operator<=>(const Name&) const = default;
};

inline constexpr Name Name::zstd{0};
inline constexpr Name Name::lz4{1};
inline constexpr Name Name::zlib{2};

// One byte for an optional codec: its code, or 255 for none.
inline std::uint8_t code_of(std::optional<Name> codec) {
    return codec ? codec->code : Name::none_code;
}

}  // namespace tavox::net::compress
