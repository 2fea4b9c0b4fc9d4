// Frames: a 12-byte header (version 2, kind, flags, stream, length; all
// big-endian) and a payload, and the incremental decoder that cuts them out
// of the bytes read from a connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "tavox/core/bytes.hpp"

namespace tavox::net::frame {

using core::bytes::Bytes;
using core::bytes::ByteView;

inline constexpr std::uint8_t version = 2;
inline constexpr std::size_t header_size = 12;

enum class Kind : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, Close = 3, Pong = 4 };

// Marks a data payload that is one compressed chunk.
inline constexpr std::uint16_t compressed_flag = 0x0010;

struct Data {
    std::uint32_t stream = 0;
    Bytes payload;
    bool compressed = false;
    bool operator==(const Data&) const = default;
};
struct WindowUpdate {
    std::uint32_t stream = 0;
    std::uint32_t increment = 0;
    bool operator==(const WindowUpdate&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct Close {
    bool operator==(const Close&) const = default;
};

struct Frame : std::variant<Data, WindowUpdate, Ping, Pong, Close> {
    using variant::variant;
    // Appends the frame's bytes to `out`.
    void write(Bytes& out) const;
};

// Appends one header to `out`.
void header(Bytes& out, Kind kind, std::uint16_t flags, std::uint32_t stream, std::uint32_t length);
// Writes one header over the 12 bytes at `at` (for a payload written first).
void header_at(std::uint8_t* at, Kind kind, std::uint16_t flags, std::uint32_t stream,
               std::uint32_t length);

// A frame as it lies in the decoder's buffer: `payload` (data frames only)
// stays valid until the decoder is next fed; `value` is a window update's
// increment.
struct View {
    Kind kind = Kind::Data;
    std::uint32_t stream = 0;
    std::uint32_t value = 0;
    bool compressed = false;
    ByteView payload;
};

// Cuts frames out of the bytes of one connection. `frame()` gives a frame, or
// nothing when more bytes are needed, or an error text after which the
// connection must end and the decoder is not used again.
class Decoder {
public:
    explicit Decoder(std::uint64_t limit) : limit_(limit) {}

    // Appends newly read bytes.
    void feed(ByteView bytes);
    // Room for at least `n` more bytes, to read into and then `commit`.
    std::span<std::uint8_t> space(std::size_t n);
    void commit(std::size_t n);
    std::expected<std::optional<Frame>, std::string> frame();
    // The same without copying the payload out. With `pieces`, an
    // uncompressed data frame is handed out as its bytes arrive: its header
    // with what is there, then the rest in pieces on the same stream.
    std::expected<std::optional<View>, std::string> next(bool pieces = false);
    // While a data frame is handed out in pieces and nothing of it is
    // buffered: its stream and the bytes still to come, to read elsewhere
    // and `skip`.
    std::optional<std::pair<std::uint32_t, std::size_t>> rest() const;
    void skip(std::size_t n);

    ByteView buffer() const { return {buffer_.data(), filled_}; }
    std::uint64_t position() const { return position_; }
    std::uint64_t limit() const { return limit_; }
    // Bytes fed and not yet cut into frames.
    std::size_t unparsed() const { return filled_ - position_; }

private:
    void compact();

    // Bytes [0, filled_) hold what was read; the rest is room for reading.
    Bytes buffer_;
    std::size_t filled_ = 0;
    std::size_t position_ = 0;
    std::uint64_t limit_;
    std::size_t rest_ = 0;  // bytes of a data frame handed out in pieces still to come
    std::uint32_t rest_stream_ = 0;
};

}  // namespace tavox::net::frame
