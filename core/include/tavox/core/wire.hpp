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
// for a caller whose values come from outside.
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

// Counts the bytes a Writer would append for the same calls, writing none:
// a size checked before a message is sent costs no encoding.
class Measure {
public:
    void node(const node::NodeId& id) {
        size_ += 1 + str_size(7) + (id.address ? str_size(id.address->size()) : 1) + str_size(11) + schema::msgpack::bin_size(16);
    }
    void entity(std::string_view name, std::uint64_t n, std::string_view actor, std::string_view key) {
        tagged(name, n);
        size_ += str_size(5) + str_size(actor.size()) + str_size(3) + str_size(key.size());
    }
    void tagged(std::string_view name, std::uint64_t n) { size_ += 1 + str_size(name.size()) + count_size(n); }

    void uint(std::uint64_t v) { size_ += schema::msgpack::uint_size(v); }
    void int_(std::int64_t v) { size_ += schema::msgpack::int_size(v); }
    void str(std::string_view s) { size_ += str_size(s.size()); }
    void bin(bytes::ByteView b) { size_ += schema::msgpack::bin_size(b.size()); }
    void array(std::uint64_t n) { size_ += count_size(n); }
    void map(std::uint64_t n) { size_ += count_size(n); }
    void nil() { size_ += 1; }

    std::uint64_t size() const { return size_; }

private:
    static constexpr std::uint64_t str_size(std::uint64_t n) { return schema::msgpack::str_size(n); }
    static constexpr std::uint64_t count_size(std::uint64_t n) { return schema::msgpack::count_size(n); }

    std::uint64_t size_ = 0;
};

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
