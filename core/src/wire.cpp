#include "tavox/core/wire.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace tavox::core::wire {

using schema::msgpack::Int;
using schema::msgpack::Signed;
using schema::msgpack::Unsigned;
using schema::msgpack::ValueKind;

void Writer::node(const node::NodeId& id) {
    out_.push_back(0x82);
    str("address");
    address(id.address);
    str("incarnation");
    bin(id.incarnation);
}

void Writer::entity(std::string_view name, std::uint64_t n, std::string_view actor, std::string_view key) {
    out_.push_back(0x92);
    str(name);
    map(n);
    str("actor");
    str(actor);
    str("key");
    str(key);
}

void Writer::tagged(std::string_view name, std::uint64_t n) {
    out_.push_back(0x92);
    str(name);
    map(n);
}

void Writer::target(const node::Target& target) {
    if (auto* e = std::get_if<node::Entity>(&target)) {
        out_.push_back(0x93);
        str("e");
        str(e->actor);
        str(e->key);
        return;
    }
    const auto& r = std::get<node::Reply>(target);
    out_.push_back(0x94);
    str("r");
    address(r.node.address);
    bin(r.node.incarnation);
    int_(r.id);
}

Result<std::int64_t> Reading::int_() {
    auto v = read_int();
    if (!v) return std::unexpected(v.error());
    if (auto* u = std::get_if<Unsigned>(&*v)) {
        if (u->value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(Malformed::marker(0));
        return std::int64_t(u->value);
    }
    return std::get<Signed>(*v).value;
}

Result<std::uint64_t> Reading::unsigned_() {
    auto v = read_int();
    if (!v) return std::unexpected(v.error());
    if (auto* s = std::get_if<Signed>(&*v)) {
        if (s->value < 0) return std::unexpected(Malformed::marker(0));
        return std::uint64_t(s->value);
    }
    return std::get<Unsigned>(*v).value;
}

Result<double> Reading::float_() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = peek();
    if (b == 0xcb) {
        take(1);
        auto v = field(8);
        if (!v) return std::unexpected(v.error());
        return std::bit_cast<double>(*v);
    }
    if (b == 0xca) {
        take(1);
        auto v = field(4);
        if (!v) return std::unexpected(v.error());
        return double(std::bit_cast<float>(std::uint32_t(*v)));
    }
    take(1);
    return std::unexpected(Malformed::marker(b));
}

Result<bool> Reading::nil() {
    auto k = kind();
    if (!k) return std::unexpected(k.error());
    if (*k != ValueKind::Nil) return false;
    take(1);
    return true;
}

Result<bool> Reading::boolean() {
    if (at_end()) return std::unexpected(Malformed::end());
    std::uint8_t b = take(1)[0];
    if (b == 0xc2) return false;
    if (b == 0xc3) return true;
    return std::unexpected(Malformed::marker(b));
}

Result<std::string> Reading::text() {
    auto s = read_str();
    if (!s) return std::unexpected(s.error());
    return std::string(*s);
}

Result<Bytes> Reading::bytes() {
    auto b = read_bin();
    if (!b) return std::unexpected(b.error());
    return Bytes(b->begin(), b->end());
}

Result<std::uint32_t> Reading::items() { return read_array_len(); }

Result<std::string_view> Reading::tag() {
    auto n = read_array_len();
    if (!n) return std::unexpected(n.error());
    if (*n != 2) return std::unexpected(Malformed::marker(0));
    return read_str();
}

Result<std::pair<std::string, std::uint32_t>> Reading::tagged() {
    auto name = tag();
    if (!name) return std::unexpected(name.error());
    auto n = read_map_len();
    if (!n) return std::unexpected(n.error());
    return std::pair{std::string(*name), *n};
}

Result<std::optional<std::string>> Reading::address() {
    auto is_nil = nil();
    if (!is_nil) return std::unexpected(is_nil.error());
    if (*is_nil) return std::optional<std::string>{};
    auto s = text();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>{std::move(*s)};
}

namespace {

Result<node::Incarnation> incarnation_of(Reading& r) {
    auto b = r.read_bin();
    if (!b) return std::unexpected(b.error());
    if (b->size() != 16) return std::unexpected(Malformed::end());
    node::Incarnation inc;
    std::memcpy(inc.data(), b->data(), 16);
    return inc;
}

}  // namespace

Result<node::NodeId> Reading::node() {
    auto n = read_map_len();
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(Malformed::end());
    node::NodeId id;
    bool have_incarnation = false;
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto key = read_str();
        if (!key) return std::unexpected(key.error());
        if (*key == "address") {
            auto a = address();
            if (!a) return std::unexpected(a.error());
            id.address = std::move(*a);
        } else if (*key == "incarnation") {
            // Checked after the last entry: a later value replaces an earlier one.
            auto b = read_bin();
            if (!b) return std::unexpected(b.error());
            have_incarnation = b->size() == 16;
            if (have_incarnation) std::memcpy(id.incarnation.data(), b->data(), 16);
        } else {
            auto s = skip();
            if (!s) return std::unexpected(s.error());
        }
    }
    if (!have_incarnation) return std::unexpected(Malformed::end());
    return id;
}

Result<node::Target> Reading::target() {
    auto n = read_array_len();
    if (!n) return std::unexpected(n.error());
    auto tag = read_str();
    if (!tag) return std::unexpected(tag.error());
    if (*tag == "e") {
        if (*n != 3) return std::unexpected(Malformed::end());
        auto actor = text();
        if (!actor) return std::unexpected(actor.error());
        auto key = text();
        if (!key) return std::unexpected(key.error());
        return node::Target{node::Entity{std::move(*actor), std::move(*key)}};
    }
    if (*tag == "r") {
        if (*n != 4) return std::unexpected(Malformed::end());
        auto a = address();
        if (!a) return std::unexpected(a.error());
        auto inc = incarnation_of(*this);
        if (!inc) return std::unexpected(inc.error());
        auto id = int_();
        if (!id) return std::unexpected(id.error());
        return node::Target{node::Reply{node::NodeId{std::move(*a), *inc}, *id}};
    }
    return std::unexpected(Malformed::end());
}

}  // namespace tavox::core::wire
