/*
 * Writes and reads the messages exchanged when a connection opens, and decides whether a dialer is
 * accepted. Each message is a kind string plus a msgpack array whose length is fixed by the kind,
 * so `encode` and the readers behind `decode` must agree on element count and order. `answer`
 * compares the dialer's hello with this side's own and yields either an acknowledgement with the
 * chosen codec or the text of a refusal.
 */
#include "tavox/net/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavox/core/quote.hpp"

namespace tavox::net::handshake {

namespace mp = core::schema::msgpack;

namespace {

// Longest peer text shown in a message.
constexpr std::size_t shown_limit = 200;

// Takes two elements of the surrounding array, not a nested one; `read_node` consumes the same
// pair.
void write_node(Bytes& out, const std::optional<std::string>& address, const Incarnation& inc) {
    if (address) {
        mp::write_str(out, *address);
    } else {
        mp::write_nil(out);
    }
    mp::write_bin(out, ByteView(inc.data(), inc.size()));
}

std::string triple(const Hello& h) { return fmt::format("[{}, {}, {}]", h.frame, h.message, h.window); }

std::optional<Hello> read_hello(mp::Reader& r, std::uint32_t count) {
    // Seven elements: cluster, address, incarnation, the codec list, and the three limits. The
    // codec list counts as one, however many names it holds.
    if (count != 7) return std::nullopt;
    Hello h;
    auto cluster = r.read_str();
    if (!cluster) return std::nullopt;
    h.cluster.assign(*cluster);
    auto node = read_node(r);
    if (!node) return std::nullopt;
    h.address = std::move(node->address);
    h.incarnation = node->incarnation;
    auto n = r.read_array_len();
    if (!n) return std::nullopt;
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto name = r.read_str();
        if (!name) return std::nullopt;
        // A codec this side does not know is left out, not refused.
        if (auto codec = compress::Name::of(*name)) h.codecs.push_back(*codec);
    }
    // The order of the pointers is the wire order in which `encode` writes the limits.
    for (std::uint64_t* field : {&h.frame, &h.message, &h.window}) {
        auto v = size(r);
        if (!v) return std::nullopt;
        *field = *v;
    }
    return h;
}

std::optional<HelloAck> read_ack(mp::Reader& r, std::uint32_t count) {
    if (count != 3) return std::nullopt;
    HelloAck a;
    auto node = read_node(r);
    if (!node) return std::nullopt;
    a.address = std::move(node->address);
    a.incarnation = node->incarnation;
    // `peek` looks at a byte that must exist, so the end is ruled out first.
    if (r.at_end()) return std::nullopt;
    if (r.peek() == mp::nil_byte) {
        (void)r.read_nil();
        return a;
    }
    auto name = r.read_str();
    if (!name) return std::nullopt;
    a.codec = compress::Name::of(*name);
    // Unlike the list in a hello, which is only an offer, the codec here is the one chosen for the
    // connection. An unknown name therefore fails the message instead of being dropped.
    if (!a.codec) return std::nullopt;
    return a;
}

}  // namespace

Encoded encode(const Message& message) {
    Encoded e;
    Bytes& out = e.body;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Hello>) {
                e.kind = hello_kind;
                mp::write_array(out, 7);
                mp::write_str(out, m.cluster);
                write_node(out, m.address, m.incarnation);
                mp::write_array(out, m.codecs.size());
                for (auto c : m.codecs) mp::write_str(out, c.name());
                mp::write_uint(out, m.frame);
                mp::write_uint(out, m.message);
                mp::write_uint(out, m.window);
            } else if constexpr (std::is_same_v<M, HelloAck>) {
                e.kind = ack_kind;
                mp::write_array(out, 3);
                write_node(out, m.address, m.incarnation);
                if (m.codec) {
                    mp::write_str(out, m.codec->name());
                } else {
                    mp::write_nil(out);
                }
            } else if constexpr (std::is_same_v<M, HelloReject>) {
                e.kind = reject_kind;
                mp::write_array(out, 1);
                mp::write_str(out, m.reason);
            } else {
                e.kind = duplicate_kind;
                mp::write_array(out, 0);
            }
        },
        message);
    return e;
}

// Reads a nil or text address, then the incarnation. The address is bounded before it is copied.
std::optional<NodeId> read_node(mp::Reader& r) {
    NodeId id;
    if (r.at_end()) return std::nullopt;
    if (r.peek() == mp::nil_byte) {
        (void)r.read_nil();
    } else {
        auto address = r.read_str();
        if (!address || address->size() > core::node::address_limit) return std::nullopt;
        id.address.emplace(*address);
    }
    auto inc = r.read_bin();
    // The copy below writes into storage of fixed size, so a binary of another length has to be
    // refused here.
    if (!inc || inc->size() != id.incarnation.size()) return std::nullopt;
    std::copy(inc->begin(), inc->end(), id.incarnation.begin());
    return id;
}

// Succeeds only for an integer the reader yields as `Unsigned`; anything else gives nothing, which
// fails the whole hello.
std::optional<std::uint64_t> size(mp::Reader& r) {
    auto v = r.read_int();
    if (!v) return std::nullopt;
    if (auto* u = std::get_if<mp::Unsigned>(&*v)) return u->value;
    return std::nullopt;
}

std::expected<Message, std::string> decode(std::string_view kind, ByteView body) {
    // One error for every failure: it names the kind, cut and quoted because that text comes from
    // the peer, but not the field that was wrong.
    auto malformed = [&] {
        return std::unexpected(
            fmt::format("malformed handshake message {}", core::quote::quote(core::quote::cut(kind, shown_limit))));
    };
    mp::Reader r(body);
    auto count = r.read_array_len();  // the count is checked against the bytes left
    if (!count) return malformed();
    if (kind == hello_kind) {
        if (auto h = read_hello(r, *count)) return Message(std::move(*h));
    } else if (kind == ack_kind) {
        if (auto a = read_ack(r, *count)) return Message(std::move(*a));
    } else if (kind == reject_kind) {
        if (*count == 1) {
            if (auto reason = r.read_str()) return Message(HelloReject{std::string(*reason)});
        }
    } else if (kind == duplicate_kind) {
        if (*count == 0) return Message(HelloDuplicate{});
    }
    return malformed();
}

// The checks run in order and the first that fails gives the reason: cluster, limits, then
// identity.
std::expected<HelloAck, std::string> answer(const Hello& dialer, const Hello& own) {
    if (dialer.cluster != own.cluster) {
        // The dialer's name is outside text: quoted, and cut to a sane length.
        return std::unexpected(fmt::format("cluster {} is not {}",
                                           core::quote::quote(core::quote::cut(dialer.cluster, shown_limit)),
                                           core::quote::quote(own.cluster)));
    }
    // The limits must be equal; no smaller common value is negotiated. Each `Mux` starts its send
    // credit from its own window setting, so a difference would let one side send more than the
    // other accepts.
    if (std::tie(dialer.frame, dialer.message, dialer.window) !=
        std::tie(own.frame, own.message, own.window)) {
        return std::unexpected(fmt::format("limits (frame, message, window) {} are not {}",
                                           triple(dialer), triple(own)));
    }
    // Both parts must match. Two nodes without an address compare equal there, and the incarnation
    // then tells them apart.
    if (dialer.address == own.address && dialer.incarnation == own.incarnation) {
        return std::unexpected(std::string("connection to itself"));
    }
    HelloAck ack{own.address, own.incarnation, std::nullopt};
    // The dialer's order decides. If it offers A, B and this side lists B, A, the result is A.
    // With no codec in common the acknowledgement still goes out, with nil for the codec.
    for (auto c : dialer.codecs) {
        if (std::find(own.codecs.begin(), own.codecs.end(), c) != own.codecs.end()) {
            ack.codec = c;
            break;
        }
    }
    return ack;
}

std::string shown(std::string_view text) { return core::quote::quote(core::quote::cut(text, shown_limit)); }

}  // namespace tavox::net::handshake
