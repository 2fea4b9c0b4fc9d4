/*
 * Reads single msgpack values from a cursor into optionals, and looks up state fields for the same
 * readers. While fields::read walks a message, open checks its outer shape, then the readers fill
 * the type's fields key by key; a false from one ends the walk and refuses the message. Byte and
 * text results are views, so the message or state they came from must outlive them.
 */
#include "collections/fields.hpp"

#include <tavox/core/schema/msgpack.hpp>

namespace tavox::py::collections::fields {

using core::schema::msgpack::ValueKind;

namespace {

// True (consumed) when the next value is nil.
bool nil_next(Reading& r) {
    // A failed check counts as not nil, which leaves the verdict to the typed reader that follows.
    auto is = r.nil();
    return is && *is;
}

}  // namespace

bool integer(Reading& r, std::optional<std::int64_t>& out) {
    auto v = r.int_();
    if (!v) return false;
    out = *v;
    return true;
}

bool floating(Reading& r, std::optional<double>& out) {
    auto v = r.float_();
    if (!v) return false;
    out = *v;
    return true;
}

bool bin(Reading& r, std::optional<ByteView>& out) {
    auto v = r.read_bin();
    if (!v) return false;
    out = *v;
    return true;
}

bool text(Reading& r, std::optional<std::string_view>& out) {
    auto v = r.read_str();
    if (!v) return false;
    out = *v;
    return true;
}

bool maybe_bin(Reading& r, std::optional<ByteView>& out) {
    if (nil_next(r)) {
        out.reset();
        return true;
    }
    return bin(r, out);
}

bool maybe_text(Reading& r, std::optional<std::string_view>& out) {
    if (nil_next(r)) {
        out.reset();
        return true;
    }
    return text(r, out);
}

bool maybe_float(Reading& r, std::optional<double>& out) {
    if (nil_next(r)) {
        out.reset();
        return true;
    }
    return floating(r, out);
}

bool target(Reading& r, std::optional<Target>& out) {
    auto v = r.target();
    if (!v) return false;
    out = std::move(*v);
    return true;
}

bool maybe_target(Reading& r, std::optional<Target>& out) {
    if (nil_next(r)) {
        out.reset();
        return true;
    }
    return target(r, out);
}

std::optional<std::string_view> open(Reading& r) {
    auto n = r.read_array_len();
    if (!n || *n != 2) return std::nullopt;
    auto name = r.read_str();
    if (!name) return std::nullopt;
    // The kind is looked at without consuming it, since map reads the header next. A name followed
    // by another kind, as in ["Get", nil], is refused here.
    auto k = r.kind();
    if (!k || *k != ValueKind::Map) return std::nullopt;
    return *name;
}

std::optional<ByteView> value_of(const Fields& state, std::string_view name) {
    auto at = state.find(std::string(name));
    if (at == state.end()) return std::nullopt;
    return ByteView(at->second);
}

// The fallback also covers a field with bytes left after its integer, because state_field wants
// one value to fill the whole field.
std::int64_t integer_in(const Fields& state, std::string_view name, std::int64_t fallback) {
    return state_field<std::int64_t>(state, name, integer).value_or(fallback);
}

}  // namespace tavox::py::collections::fields
