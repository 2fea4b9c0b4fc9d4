// Test helpers for the collection bodies: msgpack values built by hand, a
// text rendering of replies and states, and a key that applies Turns the way
// an activation does.
#pragma once

#include <bit>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include <tavox/core/schema/msgpack.hpp>
#include <tavox/core/wire.hpp>

#include "collections/mod.hpp"

namespace tavox::test {

namespace mp = core::schema::msgpack;
namespace collections = py::collections;

// The left operand is taken by value, so the caller's bytes stay unchanged and chained sums reuse
// the temporary.
inline core::bytes::Bytes operator+(core::bytes::Bytes a, const core::bytes::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One msgpack value.
struct P {
    // The encoded bytes. The constructors write one complete value here; raw can put in anything.
    core::bytes::Bytes b;

    // The constructors are implicit on purpose of use: they let a braced list mix numbers, text,
    // nil and targets without naming P.
    P(std::nullptr_t) { mp::write_nil(b); }
    P(bool v) { mp::write_bool(b, v); }
    // Without this overload a plain literal such as 1 would be ambiguous between bool, the 64-bit
    // integers and double.
    P(int v) { mp::write_int(b, std::int64_t(v)); }
    P(std::int64_t v) { mp::write_int(b, v); }
    P(std::uint64_t v) { mp::write_uint(b, v); }
    P(double v) { mp::write_f64(b, v); }
    // Without this overload a string literal would pick the bool constructor, because pointer to
    // bool is a built-in conversion and beats the one to string_view.
    P(const char* s) { mp::write_str(b, s); }
    P(std::string_view s) { mp::write_str(b, s); }
    P(const core::node::Target& t) { core::wire::Writer(b).target(t); }
    // Lets an Entity stand directly in a field list; going through Target would need two
    // user-defined conversions, which C++ doesn't chain.
    P(const core::node::Entity& e) : P(core::node::Target(e)) {}

    // There is no default constructor, so a nil is built first and its byte cleared before the
    // byte string is written.
    static P bin(std::string_view s) {
        P p(nullptr);
        p.b.clear();
        mp::write_bin(p.b, core::bytes::view(s));
        return p;
    }
    // Takes the bytes unchecked, which is how tests build truncated or otherwise malformed
    // messages.
    static P raw(core::bytes::Bytes bytes) {
        P p(nullptr);
        p.b = std::move(bytes);
        return p;
    }
    static P f32(float v) {
        P p(nullptr);
        // 0xca is the msgpack marker for float32, and the four bytes follow with the highest
        // first. 5.0f has the bits 0x40a00000, so it becomes ca 40 a0 00 00.
        p.b = {0xca};
        auto bits = std::bit_cast<std::uint32_t>(v);
        for (int i = 3; i >= 0; --i) p.b.push_back(std::uint8_t(bits >> (8 * i)));
        return p;
    }
};

// Writes the count and then the items' bytes as they are. A raw item counts as one element
// whatever it holds, so the header and the content can be made to disagree.
inline P arr(std::initializer_list<P> items) {
    core::bytes::Bytes out;
    mp::write_array(out, items.size());
    for (const auto& i : items) out.insert(out.end(), i.b.begin(), i.b.end());
    return P::raw(std::move(out));
}

using Pairs = std::initializer_list<std::pair<std::string_view, P>>;

// Pairs keep their order and repeated keys are not merged, so a test can send the same field
// twice.
inline P map(Pairs pairs) {
    core::bytes::Bytes out;
    mp::write_map(out, pairs.size());
    for (const auto& [k, v] : pairs) {
        mp::write_str(out, k);
        out.insert(out.end(), v.b.begin(), v.b.end());
    }
    return P::raw(std::move(out));
}

// [name, {pairs}]
inline core::bytes::Bytes msg(std::string_view name, Pairs pairs) { return arr({P(name), map(pairs)}).b; }

// A rendering of one msgpack value: nil, true, 5, 1.5, "text", b"bytes",
// [..], {"k": ..}; "<bad>" where it does not read.
inline void render(core::wire::Reading& r, std::string& out) {
    // Only looks at the kind; the value is consumed in the branches below.
    auto k = r.kind();
    if (!k) {
        out += "<bad>";
        return;
    }
    using K = mp::ValueKind;
    switch (*k) {
        case K::Nil: r.take(1); out += "nil"; return;
        // 0xc3 is true in msgpack and 0xc2 is false.
        case K::Bool: out += r.take(1)[0] == 0xc3 ? "true" : "false"; return;
        case K::Int: {
            // The value comes back as signed or unsigned, since msgpack can hold integers above
            // the int64 maximum.
            auto v = r.read_int();
            if (auto* s = std::get_if<mp::Signed>(&*v)) out += std::to_string(s->value);
            else out += std::to_string(std::get<mp::Unsigned>(*v).value);
            return;
        }
        case K::Float: {
            char buf[64];
            // %g drops a zero fraction, so a float 30.0 prints as 30 and looks like an integer in
            // expected strings.
            std::snprintf(buf, sizeof buf, "%g", *r.float_());
            out += buf;
            return;
        }
        case K::Str: out += "\"" + std::string(*r.read_str()) + "\""; return;
        case K::Bin: {
            auto b = *r.read_bin();
            // One byte outside printable ASCII switches the whole value to hex, for example
            // b<abab..>.
            bool printable = true;
            for (auto c : b) printable = printable && c >= 0x20 && c < 0x7f;
            if (printable) {
                out += "b\"" + std::string(core::bytes::text(b)) + "\"";
            } else {
                out += "b<";
                for (auto c : b) {
                    char buf[3];
                    std::snprintf(buf, sizeof buf, "%02x", c);
                    out += buf;
                }
                out += ">";
            }
            return;
        }
        case K::Array: {
            auto n = *r.read_array_len();
            out += "[";
            for (std::uint32_t i = 0; i < n; ++i) {
                if (i) out += ", ";
                // Nested values are read from the same reader, which leaves it at the next element
                // when the call returns.
                render(r, out);
            }
            out += "]";
            return;
        }
        case K::Map: {
            auto n = *r.read_map_len();
            out += "{";
            for (std::uint32_t i = 0; i < n; ++i) {
                if (i) out += ", ";
                // Key and value alternate in the encoding, so the order of these two calls
                // matters.
                render(r, out);
                out += ": ";
                render(r, out);
            }
            out += "}";
            return;
        }
    }
}

inline std::string show(core::bytes::ByteView bytes) {
    core::wire::Reading r(bytes);
    std::string out;
    render(r, out);
    // Makes bytes left after the first value visible, so a comparison fails instead of ignoring
    // them.
    if (!r.at_end()) out += " <trailing>";
    return out;
}

// A state map as {field: value, ...}.
inline std::string show(const collections::Fields& state) {
    std::string out = "{";
    for (const auto& [k, v] : state) {
        // More than the opening brace means a field came before this one.
        if (out.size() > 1) out += ", ";
        out += k + ": " + show(v);
    }
    return out + "}";
}

// The node is the same for each asker and only the id differs, so replies can be told apart by id
// alone. The filled incarnation is what prints as b<abab..> in expected texts.
inline core::node::Target asker(std::int64_t id) {
    core::node::NodeId node;
    node.address = "127.0.0.1:7000";
    node.incarnation.fill(0xab);
    return core::node::Reply{node, id};
}

inline std::string who(const core::node::Target& t) {
    if (auto* r = std::get_if<core::node::Reply>(&t)) return "r" + std::to_string(r->id);
    const auto& e = std::get<core::node::Entity>(t);
    return e.actor + "/" + e.key;
}

// One key of a collection, stepped as its activation would: a Turn's state
// (or reset) becomes the key's state, and its replies are kept, rendered as
// "who: value".
struct Key {
    // Held by reference, so the body must outlive the Key.
    const collections::Native& body;
    collections::Fields state;
    std::vector<std::string> replies;
    // Taken over from the latest turn, so a turn without a wake time clears the earlier one.
    std::optional<double> wake;

    explicit Key(const collections::Native& b) : body(b), state(b.initial()) {}
    Key(const collections::Native& b, collections::Fields s) : body(b), state(std::move(s)) {}

    collections::Turn apply(collections::Turn t) {
        wake = t.wake;
        // A turn that asks another entity is not finished: state and replies stay untouched until
        // the test passes the answer in through answered.
        if (!t.asking) {
            // Reset is looked at first, so it wins over a state in the same turn. With neither,
            // the state stays as it was.
            if (t.reset) state = body.initial();
            else if (t.state) state = *t.state;
            for (const auto& [to, value] : t.replies) replies.push_back(who(to) + ": " + show(value));
        }
        return t;
    }
    collections::Turn send(const core::bytes::Bytes& message, double now = 1000.0) {
        return apply(body.step(state, {collections::Input::Message{message}}, now));
    }
    // The original message is passed again with the answer, because Key doesn't remember what it
    // was waiting for.
    collections::Turn answered(const core::bytes::Bytes& message, const core::bytes::Bytes& answer, double now = 1000.0) {
        return apply(body.step(state, {collections::Input::Answered{message, answer}}, now));
    }
    collections::Turn timer(double now) { return apply(body.step(state, {collections::Input::Timer{}}, now)); }

    // The replies since the last call, joined by "; ".
    std::string heard() {
        std::string out;
        for (const auto& r : replies) out += (out.empty() ? "" : "; ") + r;
        replies.clear();
        return out;
    }
};

}  // namespace tavox::test
