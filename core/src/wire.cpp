/*
 * Reads typed values from MessagePack input and refuses a wrong shape or range with a Malformed
 * error. The scalar readers are the base: tag and tagged read the head of a tagged record and
 * leave its body to the caller, while node and target build whole values from the smaller readers.
 * Each read goes on from where the last one stopped, so callers must read items in the order they
 * were written.
 */
#include "tavox/core/wire.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "tavox/core/try.hpp"

namespace tavox::core::wire {

using schema::msgpack::Int;
using schema::msgpack::Signed;
using schema::msgpack::Unsigned;
using schema::msgpack::ValueKind;

Result<std::int64_t> Reading::int_() {
    TAVOX_TRY(v, read_int());
    if (auto* u = std::get_if<Unsigned>(&*v)) {
        // 2^63 - 1 still fits; 2^63 would turn negative in the cast below.
        if (u->value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(Malformed::shape("a signed 64-bit int", "a larger one"));
        return std::int64_t(u->value);
    }
    return std::get<Signed>(*v).value;
}

Result<std::uint64_t> Reading::unsigned_() {
    TAVOX_TRY(v, read_int());
    // A signed value passes when it is not negative, so 5 is accepted in either form and -1 is
    // refused.
    if (auto* s = std::get_if<Signed>(&*v)) {
        if (s->value < 0) return std::unexpected(Malformed::shape("an unsigned int", "a negative one"));
        return std::uint64_t(s->value);
    }
    return std::get<Unsigned>(*v).value;
}

Result<double> Reading::float_() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = peek();
    if (b == 0xcb) {
        take(1);
        TAVOX_TRY(v, field(8));
        return std::bit_cast<double>(*v);
    }
    if (b == 0xca) {
        take(1);
        TAVOX_TRY(v, field(4));
        // A finite float is exact as a double, so widening the 4-byte form loses nothing.
        return double(std::bit_cast<float>(std::uint32_t(*v)));
    }
    take(1);
    return std::unexpected(Malformed::mismatch("float", b));
}

// Takes the byte only when it is nil. Otherwise the value stays unread, so address can go on to
// read it as text.
Result<bool> Reading::nil() {
    TAVOX_TRY(k, kind());
    if (*k != ValueKind::Nil) return false;
    take(1);
    return true;
}

Result<bool> Reading::boolean() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = take(1)[0];
    if (b == 0xc2) return false;
    if (b == 0xc3) return true;
    return std::unexpected(Malformed::mismatch("bool", b));
}

Result<std::string> Reading::text() {
    TAVOX_TRY(s, read_str());
    return std::string(*s);
}

Result<bytes::Bytes> Reading::bytes() {
    TAVOX_TRY(b, read_bin());
    return bytes::Bytes(b->begin(), b->end());
}

Result<std::uint32_t> Reading::items() { return read_array_len(); }

// Leaves the record's second item unread. tagged goes one step further: it reads that item's map
// header and returns the number of entries still to be read.
Result<std::string_view> Reading::tag() {
    TAVOX_TRY(n, read_array_len());
    if (*n != 2) return std::unexpected(Malformed::shape("a tagged record of 2 items", "an array of another length"));
    return read_str();
}

Result<std::pair<std::string, std::uint32_t>> Reading::tagged() {
    TAVOX_TRY(name, tag());
    TAVOX_TRY(n, read_map_len());
    return std::pair{std::string(*name), *n};
}

static_assert(node::address_limit == 259, "the refusal below names the limit");

// An empty optional stands for a nil address, which is a valid value; a refused one comes back as
// the error.
Result<std::optional<std::string>> Reading::address() {
    TAVOX_TRY(is_nil, nil());
    if (*is_nil) return std::optional<std::string>{};
    TAVOX_TRY(s, read_str());
    if (s->size() > node::address_limit)
        return std::unexpected(Malformed::shape("an address of at most 259 bytes", "a longer text"));
    return std::optional<std::string>{std::string(*s)};
}

namespace {

Result<node::Incarnation> incarnation_of(Reading& r) {
    TAVOX_TRY(b, r.read_bin());
    // The copy below takes exactly 16 bytes, so any other size is refused first.
    if (b->size() != 16) return std::unexpected(Malformed::end());
    node::Incarnation inc;
    std::memcpy(inc.data(), b->data(), 16);
    return inc;
}

}  // namespace

Result<node::NodeId> Reading::node() {
    TAVOX_TRY(n, read_map_len());
    if (*n == 0) return std::unexpected(Malformed::end());
    node::NodeId id;
    bool have_incarnation = false;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(key, read_str());
        if (*key == "address") {
            TAVOX_TRY(a, address());
            id.address = std::move(*a);
        } else if (*key == "incarnation") {
            // Checked after the last entry: a later value replaces an earlier one.
            TAVOX_TRY(b, read_bin());
            // A repeated incarnation of the wrong size unsets the flag, so the node is refused
            // even if an earlier one fitted.
            have_incarnation = b->size() == 16;
            if (have_incarnation) std::memcpy(id.incarnation.data(), b->data(), 16);
        } else {
            // The value of an unknown key must still be consumed, or the next pass would read it
            // as a key.
            TAVOX_TRY(s, skip());
        }
    }
    if (!have_incarnation) return std::unexpected(Malformed::end());
    return id;
}

// The length counts the tag: "e" with actor and key makes 3, "r" with address, incarnation and id
// makes 4. It can be checked only once the tag is known.
Result<node::Target> Reading::target() {
    TAVOX_TRY(n, read_array_len());
    TAVOX_TRY(tag, read_str());
    if (*tag == "e") {
        if (*n != 3) return std::unexpected(Malformed::end());
        TAVOX_TRY(actor, text());
        TAVOX_TRY(key, text());
        return node::Target{node::Entity{std::move(*actor), std::move(*key)}};
    }
    if (*tag == "r") {
        if (*n != 4) return std::unexpected(Malformed::end());
        TAVOX_TRY(a, address());
        TAVOX_TRY(inc, incarnation_of(*this));
        TAVOX_TRY(id, int_());
        return node::Target{node::Reply{node::NodeId{std::move(*a), *inc}, *id}};
    }
    return std::unexpected(Malformed::end());
}

}  // namespace tavox::core::wire
