// The shapes every wire and storage format shares, on top of the msgpack byte
// layer: a node, a target, the head of an entity record, typed reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavox/core/bytes.hpp"
#include "tavox/core/node.hpp"
#include "tavox/core/schema/msgpack.hpp"

namespace tavox::core::wire {

using schema::msgpack::Malformed;
using schema::msgpack::Result;

// Appends to the caller's buffer. A length msgpack cannot write (2^32 or
// more) writes nothing for that value; `refused` keeps the first such length
// (`whole` below checks it for a message).
class Writer {
public:
    explicit Writer(bytes::Bytes& out) : out_(out) {}

    // {"address": str or nil, "incarnation": bin 16}
    void node(const node::NodeId& id);
    // [name, {"actor": actor, "key": key, ...}]: the caller writes the other n - 2 pairs.
    void entity(std::string_view name, std::uint64_t n, std::string_view actor, std::string_view key);
    // ["e", actor, key] or ["r", address or nil, incarnation, id]
    void target(const node::Target& target);
    // [name, {...}]: the caller writes the n pairs.
    void tagged(std::string_view name, std::uint64_t n);

    template <class T, class F>
    void optional(const std::optional<T>& value, F&& write) {
        if (value) {
            std::forward<F>(write)(*this, *value);
        } else {
            nil();
        }
    }

    void uint(std::uint64_t v) { schema::msgpack::write_uint(out_, v); }
    void int_(std::int64_t v) { schema::msgpack::write_int(out_, v); }
    void f64(double v) { schema::msgpack::write_f64(out_, v); }
    void str(std::string_view s) { keep(schema::msgpack::write_str(out_, s)); }
    void bin(bytes::ByteView b) { keep(schema::msgpack::write_bin(out_, b)); }
    void array(std::uint64_t n) { keep(schema::msgpack::write_array(out_, n)); }
    void map(std::uint64_t n) { keep(schema::msgpack::write_map(out_, n)); }
    void nil() { schema::msgpack::write_nil(out_); }
    void boolean(bool b) { schema::msgpack::write_bool(out_, b); }
    void address(const std::optional<std::string>& a) {
        if (a) {
            str(*a);
        } else {
            nil();
        }
    }

    bytes::Bytes& out() { return out_; }
    const std::optional<schema::msgpack::TooLong>& refused() const { return refused_; }

private:
    void keep(schema::msgpack::Written w) {
        if (!w && !refused_) refused_ = w.error();
    }

    bytes::Bytes& out_;
    std::optional<schema::msgpack::TooLong> refused_;
};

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
