// How every collection type reads its messages and its state: a message is
// [name, {fields}], the operation is the text after the last "." of the name,
// and each field the type knows is read with its reader whatever the
// operation. A value of the wrong kind refuses the whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <tavox/core/wire.hpp>

#include "collections/mod.hpp"

namespace tavox::py::collections::fields {

using core::wire::Reading;

// What a type's field reader did with one key of a map.
enum class Took : std::uint8_t { Read, Skip, Bad };

inline Took took(bool ok) { return ok ? Took::Read : Took::Bad; }

// The readers of one field value each: false when the value is of the wrong
// kind. A reader that accepts nil leaves the field absent for it, so that a
// repeated key's last value counts.
bool integer(Reading& r, std::optional<std::int64_t>& out);  // fits a signed 64-bit value
bool floating(Reading& r, std::optional<double>& out);       // float64 or float32
bool bin(Reading& r, std::optional<ByteView>& out);          // bin only
bool text(Reading& r, std::optional<std::string_view>& out); // str only
bool maybe_bin(Reading& r, std::optional<ByteView>& out);
bool maybe_text(Reading& r, std::optional<std::string_view>& out);
bool maybe_float(Reading& r, std::optional<double>& out);
bool target(Reading& r, std::optional<Target>& out);  // nil refuses
bool maybe_target(Reading& r, std::optional<Target>& out);

// Reads a map header and hands each key, with the cursor at its value, to
// `field`, which reads a key it knows or answers Skip. False when the map,
// a key or a skipped value does not read, or `field` answered Bad.
template <class F>
bool map(Reading& r, F&& field) {
    auto n = r.read_map_len();
    if (!n) return false;
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto key = r.read_str();
        if (!key) return false;
        switch (field(*key, r)) {
            case Took::Read: break;
            case Took::Skip:
                if (!r.skip()) return false;
                break;
            case Took::Bad: return false;
        }
    }
    return true;
}

// What every message carries besides the fields of its type.
struct Head {
    std::string_view operation;  // the text after the last "." of the name
    std::optional<Target> reply_to;
};

// Opens [name, {...}]: the array of exactly two and the name, leaving the
// cursor at the map. None when they do not read.
std::optional<std::string_view> open(Reading& r);

// Reads a collection message; `field` reads the keys of the type (see `map`).
// "reply_to" is read here: nil or a target. None refuses the message.
template <class F>
std::optional<Head> read(ByteView message, F&& field) {
    Reading r(message);
    auto name = open(r);
    if (!name) return std::nullopt;
    Head head;
    auto op = name->rfind('.');
    head.operation = op == std::string_view::npos ? *name : name->substr(op + 1);
    bool ok = map(r, [&](std::string_view key, Reading& v) {
        if (key == "reply_to") return took(maybe_target(v, head.reply_to));
        return field(key, v);
    });
    if (!ok) return std::nullopt;
    return head;
}

// A type's operations: a table of entries, each with the `name` of its
// operation (the text after the last "." of a message's name) beside the
// function that carries it out on what the type's turn gives it (`Step`).
template <class Step, class Result>
struct Operation {
    std::string_view name;
    Result (*run)(Step&);
};

// The entry of an operation in a type's table (of `Operation`s, or of entries
// of its own with a `name`), or none for one the type does not know, which
// refuses its message.
template <class Entry, std::size_t N>
const Entry* operation(const Entry (&table)[N], std::string_view name) {
    for (const Entry& entry : table)
        if (entry.name == name) return &entry;
    return nullptr;
}

// A message whose type reads no field beyond "reply_to".
inline std::optional<Head> read(ByteView message) {
    return read(message, [](std::string_view, Reading&) { return Took::Skip; });
}

// State fields: the value of a field, read as one whole value by `reader`;
// none when the field is missing or does not read.
std::optional<ByteView> value_of(const Fields& state, std::string_view name);

template <class T, class R>
std::optional<T> state_field(const Fields& state, std::string_view name, R&& reader) {
    auto bytes = value_of(state, name);
    if (!bytes) return std::nullopt;
    Reading r(*bytes);
    std::optional<T> out;
    if (!reader(r, out) || !r.at_end()) return std::nullopt;
    return out;
}

// An integer field, or `fallback` when missing, unreadable or above 2^63 - 1.
std::int64_t integer_in(const Fields& state, std::string_view name, std::int64_t fallback);

// A list field: an array whose elements each `element` reads; a list with an
// element that does not read is empty, like a missing or unreadable one.
template <class T, class E>
std::vector<T> list_in(const Fields& state, std::string_view name, E&& element) {
    auto bytes = value_of(state, name);
    if (!bytes) return {};
    Reading r(*bytes);
    auto n = r.read_array_len();
    if (!n) return {};
    std::vector<T> out;
    out.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto item = element(r);
        if (!item) return {};
        out.push_back(std::move(*item));
    }
    if (!r.at_end()) return {};
    return out;
}

}  // namespace tavox::py::collections::fields
