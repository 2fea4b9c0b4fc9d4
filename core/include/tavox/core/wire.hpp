// The shapes every wire and storage format shares, on top of the msgpack byte
// layer: a node, a target, the head of an entity record, typed reads.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tavox/core/broken.hpp"
#include "tavox/core/bytes.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/schema/msgpack.hpp"

namespace tavox::core::wire {

using schema::msgpack::Malformed;
using schema::msgpack::Result;

// The shapes above the byte layer, put into a `Sink` (see msgpack's Append
// and Count): `Writer` appends to the caller's buffer, `Measure` counts the
// bytes a Writer would append for the same calls, writing none, so a size
// checked before a message is sent costs no encoding and always agrees with
// what is sent. A length msgpack cannot write (2^32 or more) puts nothing for
// that value; `refused` keeps the first such length (`whole` below checks it
// for a message).
template <class Sink>
class Basic {
public:
    explicit Basic(bytes::Bytes& out)
        requires std::same_as<Sink, schema::msgpack::Append>
        : sink_{out} {}
    Basic()
        requires std::same_as<Sink, schema::msgpack::Count>
    {}
    explicit Basic(std::uint8_t* at)
        requires std::same_as<Sink, schema::msgpack::Fill>
        : sink_{at} {}

    // {"address": str or nil, "incarnation": bin 16}
    void node(const node::NodeId& id) {
        sink_.byte(0x82);
        str("address");
        address(id.address);
        str("incarnation");
        bin(id.incarnation);
    }
    // [name, {"actor": actor, "key": key, ...}]: the caller writes the other n - 2 pairs.
    void entity(std::string_view name, std::uint64_t n, std::string_view actor, std::string_view key) {
        tagged(name, n);
        str("actor");
        str(actor);
        str("key");
        str(key);
    }
    // ["e", actor, key] or ["r", address or nil, incarnation, id]
    void target(const node::Target& target) {
        if (auto* e = std::get_if<node::Entity>(&target)) {
            sink_.byte(0x93);
            str("e");
            str(e->actor);
            str(e->key);
            return;
        }
        const auto& r = std::get<node::Reply>(target);
        sink_.byte(0x94);
        str("r");
        address(r.node.address);
        bin(r.node.incarnation);
        int_(r.id);
    }
    // [name, {...}]: the caller writes the n pairs.
    void tagged(std::string_view name, std::uint64_t n) {
        sink_.byte(0x92);
        str(name);
        map(n);
    }

    template <class T, class F>
    void optional(const std::optional<T>& value, F&& write) {
        if (value) {
            std::forward<F>(write)(*this, *value);
        } else {
            nil();
        }
    }

    void uint(std::uint64_t v) { schema::msgpack::put_uint(sink_, v); }
    void int_(std::int64_t v) { schema::msgpack::put_int(sink_, v); }
    void f64(double v) { schema::msgpack::put_f64(sink_, v); }
    void str(std::string_view s) { keep(schema::msgpack::put_str(sink_, s)); }
    void bin(bytes::ByteView b) { keep(schema::msgpack::put_bin(sink_, b)); }
    void array(std::uint64_t n) { keep(schema::msgpack::put_count(sink_, n, schema::msgpack::array_markers)); }
    void map(std::uint64_t n) { keep(schema::msgpack::put_count(sink_, n, schema::msgpack::map_markers)); }
    void nil() { sink_.byte(schema::msgpack::nil_byte); }
    void boolean(bool b) { sink_.byte(b ? schema::msgpack::true_byte : schema::msgpack::false_byte); }
    void address(const std::optional<std::string>& a) {
        if (a) {
            str(*a);
        } else {
            nil();
        }
    }

    bytes::Bytes& out()
        requires std::same_as<Sink, schema::msgpack::Append>
    {
        return sink_.out;
    }
    std::uint64_t size() const
        requires std::same_as<Sink, schema::msgpack::Count>
    {
        return sink_.size;
    }
    // Where the next byte goes.
    const std::uint8_t* at() const
        requires std::same_as<Sink, schema::msgpack::Fill>
    {
        return sink_.at;
    }
    const std::optional<schema::msgpack::TooLong>& refused() const { return refused_; }

private:
    void keep(schema::msgpack::Written w) {
        if (!w && !refused_) refused_ = w.error();
    }

    Sink sink_;
    std::optional<schema::msgpack::TooLong> refused_;
};

using Writer = Basic<schema::msgpack::Append>;
using Measure = Basic<schema::msgpack::Count>;

// Appends what `write` writes with a Writer on `out`, or, when it met a
// length msgpack cannot write, leaves `out` as it was and returns that length:
// a message is sent whole or not at all, never with a value left out.
template <class F>
schema::msgpack::Written whole(bytes::Bytes& out, F&& write) {
    const auto start = out.size();
    Writer w(out);
    std::forward<F>(write)(w);
    if (auto refused = w.refused()) {
        out.resize(start);
        return std::unexpected(*refused);
    }
    return {};
}

// The same as `whole` for a `write` that takes any of the shapes' writers
// and writes the same whatever it is given: counted first, then written into
// room made once for exactly that count, so a hot encoder pays no growth
// check a byte.
template <class F>
schema::msgpack::Written exact(bytes::Bytes& out, F&& write) {
    Measure m;
    write(m);
    if (auto refused = m.refused()) return std::unexpected(*refused);
    const auto start = out.size();
    out.resize(start + std::size_t(m.size()));
    Basic<schema::msgpack::Fill> w(out.data() + start);
    write(w);
    if (w.at() != out.data() + out.size()) broken::invariant("a message fills exactly the room its count made");
    return {};
}

// A Reader with typed reads; both share one cursor.
class Reading : public schema::msgpack::Reader {
public:
    using Reader::Reader;

    // Any integer that fits a signed 64-bit value.
    Result<std::int64_t> int_();
    // Any non-negative integer.
    Result<std::uint64_t> unsigned_();
    // A float64, or a float32 widened; integers are refused.
    Result<double> float_();
    // True (and consumed) when the next value is nil; false, consuming nothing, otherwise.
    Result<bool> nil();
    // true or false.
    Result<bool> boolean();
    Result<std::string> text();
    Result<bytes::Bytes> bytes();
    Result<std::uint32_t> items();
    // A 2-element array's first element, a string; the value after it is the caller's.
    Result<std::string_view> tag();
    // [name, {pairs}]: the name and the pair count.
    Result<std::pair<std::string, std::uint32_t>> tagged();
    Result<std::optional<std::string>> address();
    Result<node::NodeId> node();
    Result<node::Target> target();
};

}  // namespace tavox::core::wire
