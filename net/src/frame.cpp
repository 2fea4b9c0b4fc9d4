/*
 * Turns frames into bytes and a growing run of received bytes back into frames. Bytes reach the
 * `Decoder` either through `feed`, or through `space` followed by `commit`; `next` then parses
 * between `position_` and `filled_`. It gives out views that point into the buffer, so a view must
 * be used before the next `space`, `feed` or `frame` call, which may move or overwrite those
 * bytes. `frame` wraps `next` and copies the payload out. A data frame may also be handed over in
 * pieces, with `rest_` counting the bytes still owed.
 */
#include "tavox/net/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tavox/core/broken.hpp"

namespace tavox::net::frame {

namespace {

inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// Bytes parsed before the buffer is moved: small frames never cause a move each.
constexpr std::size_t compact_after = 65'536;

}  // namespace

// Fills twelve bytes, high byte first: version, kind, two of flags, four of stream, four of
// length. `next` reads the same offsets, so both must change together.
void header_at(std::uint8_t* h, Kind kind, std::uint16_t flags, std::uint32_t stream,
               std::uint32_t length) {
    h[0] = version;
    h[1] = std::uint8_t(kind);
    put16(h + 2, flags);
    put32(h + 4, stream);
    put32(h + 8, length);
}

void header(Bytes& out, Kind kind, std::uint16_t flags, std::uint32_t stream, std::uint32_t length) {
    std::uint8_t h[header_size];
    header_at(h, kind, flags, stream, length);
    out.insert(out.end(), h, h + header_size);
}

void Frame::write(Bytes& out) const {
    std::visit(
        [&](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, Data>) {
                // The length field holds 32 bits, so without this check the cast below would
                // silently drop the high bits of the size.
                if (f.payload.size() > 0xFFFF'FFFFu) {
                    core::broken::invariant("a frame is bounded well below four gigabytes");
                }
                header(out, Kind::Data, f.compressed ? compressed_flag : 0, f.stream,
                       std::uint32_t(f.payload.size()));
                out.insert(out.end(), f.payload.begin(), f.payload.end());
            } else if constexpr (std::is_same_v<F, WindowUpdate>) {
                // A window update has no payload: its increment travels in the length field.
                header(out, Kind::WindowUpdate, 0, f.stream, f.increment);
            } else if constexpr (std::is_same_v<F, Ping>) {
                header(out, Kind::Ping, 0, 0, 0);
            } else if constexpr (std::is_same_v<F, Pong>) {
                header(out, Kind::Pong, 0, 0, 0);
            } else {
                header(out, Kind::Close, 0, 0, 0);
            }
        },
        static_cast<const variant&>(*this));
}

// An empty buffer is reset for free. Otherwise the unread tail moves only when more than half of
// the filled bytes are parsed, so a move never copies more than was already consumed. With
// `position_` 70,000 and `filled_` 100,000, 30,000 bytes move; with `filled_` 200,000 nothing
// does.
void Decoder::compact() {
    if (position_ == filled_) {
        filled_ = position_ = 0;
    } else if (position_ > compact_after && 2 * position_ > filled_) {
        std::memmove(buffer_.data(), buffer_.data() + position_, filled_ - position_);
        filled_ -= position_;
        position_ = 0;
    }
}

// The span may be longer than `n`, as it covers all room after `filled_`. Nothing counts as
// received until `commit`.
std::span<std::uint8_t> Decoder::space(std::size_t n) {
    compact();
    // The buffer only grows (zeroing new room once); what was read stays.
    if (buffer_.size() - filled_ < n) buffer_.resize(filled_ + n);
    return {buffer_.data() + filled_, buffer_.size() - filled_};
}

void Decoder::commit(std::size_t n) {
    if (n > buffer_.size() - filled_) core::broken::invariant("a read fits the room it was given");
    filled_ += n;
}

void Decoder::feed(ByteView bytes) {
    auto room = space(bytes.size());
    // `memcpy` must not be given a null pointer even for zero bytes, and an empty view may hold
    // one.
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::expected<std::optional<Frame>, std::string> Decoder::frame() {
    auto v = next();
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::nullopt;
    const View& f = **v;
    std::optional<Frame> out;
    switch (f.kind) {
        case Kind::Data: out.emplace(Data{f.stream, Bytes(f.payload.begin(), f.payload.end()), f.compressed}); break;
        case Kind::WindowUpdate: out.emplace(WindowUpdate{f.stream, f.value}); break;
        case Kind::Ping: out.emplace(Ping{}); break;
        case Kind::Pong: out.emplace(Pong{}); break;
        case Kind::Close: out.emplace(Close{}); break;
    }
    compact();  // the payload is copied: nothing points into the buffer
    return out;
}

// Tells which stream and how many bytes a started data frame still owes, but only once the buffer
// is drained. Until then the next bytes of that frame are in the buffer and must come out through
// `next` first, or they would be overtaken.
std::optional<std::pair<std::uint32_t, std::size_t>> Decoder::rest() const {
    if (rest_ == 0 || filled_ != position_) return std::nullopt;
    return std::pair{rest_stream_, rest_};
}

// Counts bytes of the frame that were read elsewhere than into this buffer, so that `next` expects
// a header again once `rest_` reaches zero.
void Decoder::skip(std::size_t n) {
    if (n > rest_ || filled_ != position_) core::broken::invariant("only bytes of the frame being read are skipped");
    rest_ -= n;
}

std::expected<std::optional<View>, std::string> Decoder::next(bool pieces) {
    std::size_t available = filled_ - position_;
    if (rest_ != 0) {
        std::size_t n = std::min(available, rest_);
        if (n == 0) return std::nullopt;
        View v{Kind::Data, rest_stream_, 0, false, ByteView(buffer_.data() + position_, n)};
        position_ += n;
        rest_ -= n;
        return v;
    }
    if (available < header_size) return std::nullopt;
    const std::uint8_t* h = buffer_.data() + position_;
    if (h[0] != version) return std::unexpected(fmt::format("unknown frame version {}", h[0]));
    std::uint8_t kind = h[1];
    std::uint16_t flags = get16(h + 2);
    std::uint32_t stream = get32(h + 4);
    std::uint32_t length = get32(h + 8);
    // Handled before the limit check because the length here is an increment, not a size: a large
    // one is valid, and no payload follows the header.
    if (kind == std::uint8_t(Kind::WindowUpdate)) {
        if (flags != 0 || length == 0) return std::unexpected(std::string("malformed window update"));
        position_ += header_size;
        return View{Kind::WindowUpdate, stream, length, false, ByteView()};
    }
    // Checked before waiting for the payload, so an oversized frame is refused from its header
    // alone and never makes the buffer grow to hold it.
    if (length > limit_) {
        return std::unexpected(fmt::format("frame of {} bytes exceeds {}", length, limit_));
    }
    if (available < header_size + length) {
        // Only an uncompressed data frame may be split. A compressed one is handed on whole, since
        // `View` pieces carry no compressed flag.
        if (!pieces || kind != std::uint8_t(Kind::Data) || flags != 0) return std::nullopt;
        // With a length of 1,000 and 400 payload bytes present, this view carries 400 and `rest_`
        // becomes 600. `n` may be zero when only the header has come.
        std::size_t n = available - header_size;
        position_ = filled_;
        rest_ = length - n;
        rest_stream_ = stream;
        return View{Kind::Data, stream, 0, false, ByteView(h + header_size, n)};
    }
    auto unknown = [&] {
        return std::unexpected(fmt::format("unknown frame type {} with flags {:#x}", kind, flags));
    };
    std::optional<View> out;
    switch (kind) {
        case std::uint8_t(Kind::Data):
            if (flags == 0 || flags == compressed_flag) {
                out = View{Kind::Data, stream, 0, flags == compressed_flag, ByteView(h + header_size, length)};
            }
            break;
        case std::uint8_t(Kind::Ping):
            if (flags == 0 && length == 0) out = View{Kind::Ping, 0, 0, false, ByteView()};
            break;
        case std::uint8_t(Kind::Close):
            // Whatever a close frame carries is dropped.
            if (flags == 0) out = View{Kind::Close, 0, 0, false, ByteView()};
            break;
        case std::uint8_t(Kind::Pong):
            if (flags == 0 && length == 0) out = View{Kind::Pong, 0, 0, false, ByteView()};
            break;
        default:
            break;
    }
    position_ += header_size + length;
    if (!out) return unknown();
    return out;
}

}  // namespace tavox::net::frame
