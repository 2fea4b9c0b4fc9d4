// The handshake: the dialer's hello and the acceptor's answer, each one
// envelope on stream 1 whose name is the message kind and whose payload is a
// msgpack array; and the acceptor's rules for answering.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavox/core/bytes.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/schema/msgpack.hpp"
#include "tavox/net/compress.hpp"

namespace tavox::net::handshake {

using core::bytes::Bytes;
using core::bytes::ByteView;
using core::node::Incarnation;
using core::node::NodeId;

// What a dialer says about itself.
struct Hello {
    std::string cluster;
    std::optional<std::string> address;
    Incarnation incarnation{};
    std::vector<compress::Name> codecs;  // in order of preference
    std::uint64_t frame = 0;
    std::uint64_t message = 0;
    std::uint64_t window = 0;

    NodeId node() const { return {address, incarnation}; }
    bool operator==(const Hello&) const = default;
};

struct HelloAck {
    std::optional<std::string> address;
    Incarnation incarnation{};
    std::optional<compress::Name> codec;

    NodeId node() const { return {address, incarnation}; }
    bool operator==(const HelloAck&) const = default;
};

struct HelloReject {
    std::string reason;
    bool operator==(const HelloReject&) const = default;
};

struct HelloDuplicate {
    bool operator==(const HelloDuplicate&) const = default;
};

using Message = std::variant<Hello, HelloAck, HelloReject, HelloDuplicate>;

// The wire kind (envelope name) of each message.
inline constexpr std::string_view hello_kind = "hello";
inline constexpr std::string_view ack_kind = "hello-ack";
inline constexpr std::string_view reject_kind = "hello-reject";
inline constexpr std::string_view duplicate_kind = "hello-duplicate";

struct Encoded {
    std::string_view kind;
    Bytes body;
};

Encoded encode(const Message& message);

// The message, or "malformed handshake message {:?}" naming the kind.
std::expected<Message, std::string> decode(std::string_view kind, ByteView body);

// Reads the address (nil or str) and the incarnation (bin of exactly 16
// bytes); nothing when either does not read.
std::optional<NodeId> read_node(core::schema::msgpack::Reader& reader);

// Reads one integer written with an unsigned marker; nothing for any other value.
std::optional<std::uint64_t> size(core::schema::msgpack::Reader& reader);

// The acceptor's answer to a dialer's hello: the acknowledgement to send, or
// the refusal text.
std::expected<HelloAck, std::string> answer(const Hello& dialer, const Hello& own);

// A text a peer sent (a refusal's reason), as this side shows it: quoted with
// escapes and cut to 200 bytes, so a peer cannot flood or forge a log line.
std::string shown(std::string_view text);

}  // namespace tavox::net::handshake
