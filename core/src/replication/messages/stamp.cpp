/*
 * Orders the epochs and stamps that tell which write came later, and carries both over the wire.
 * An epoch compares by round, then by its node's incarnation; a stamp adds a version within its
 * epoch. The writers emit maps with named keys, so the readers take the keys in either order and
 * step over ones they do not know. The optional forms wrap such a map in a tagged pair, which
 * `optional_of` unwraps again.
 */
#include "tavox/core/replication/messages/stamp.hpp"

#include <tuple>

namespace tavox::core::replication::messages {

// Epochs with equal round and incarnation are lower in neither direction, even if their nodes
// differ otherwise. Round 3 with incarnation 9 is lower than round 4 with incarnation 1.
bool Epoch::lower(const Epoch& a, const Epoch& b) {
    return std::tie(a.round, a.node.incarnation) < std::tie(b.round, b.node.incarnation);
}

bool Stamp::before(const Stamp& a, const Stamp& b) {
    if (a.epoch.round != b.epoch.round) return a.epoch.round < b.epoch.round;
    if (a.epoch.node.incarnation < b.epoch.node.incarnation) return true;
    // Reached when a's incarnation is equal or higher. Versions of differing nodes have no order,
    // so at equal round and incarnation neither stamp comes before the other.
    if (a.epoch.node != b.epoch.node) return false;
    return a.version < b.version;
}

// Looks at nothing of the node but its incarnation: for differing nodes with the same round and
// incarnation, version 1 is older than version 3 here, though `before` says no.
bool Stamp::older(const Stamp& a, const Stamp& b) {
    return std::tie(a.epoch.round, a.epoch.node.incarnation, a.version) <
           std::tie(b.epoch.round, b.epoch.node.incarnation, b.version);
}

void write_epoch(wire::Writer& w, const Epoch& epoch) {
    w.map(2);
    w.str("round");
    w.uint(epoch.round);
    w.str("node");
    w.node(epoch.node);
}

void write_stamp(wire::Writer& w, const Stamp& stamp) {
    w.map(2);
    w.str("epoch");
    write_epoch(w, stamp.epoch);
    w.str("version");
    w.uint(stamp.version);
}

void stamp_of(wire::Writer& w, const std::optional<Stamp>& stamp) {
    w.optional(stamp, [](wire::Writer& w, const Stamp& s) {
        w.array(2);
        w.str("Stamp");
        write_stamp(w, s);
    });
}

void epoch_of(wire::Writer& w, const std::optional<Epoch>& epoch) {
    w.optional(epoch, [](wire::Writer& w, const Epoch& e) {
        w.array(2);
        w.str("Epoch");
        write_epoch(w, e);
    });
}

wire::Result<Epoch> read_epoch(wire::Reading& r) {
    auto n = r.read_map_len();
    if (!n) return std::unexpected(n.error());
    Epoch epoch;
    bool have_round = false, have_node = false;
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto key = r.read_str();
        if (!key) return std::unexpected(key.error());
        if (*key == "round") {
            auto v = r.unsigned_();
            if (!v) return std::unexpected(v.error());
            epoch.round = *v;
            have_round = true;
        } else if (*key == "node") {
            auto v = r.node();
            if (!v) return std::unexpected(v.error());
            epoch.node = std::move(*v);
            have_node = true;
        } else if (auto s = r.skip(); !s) {
            return std::unexpected(s.error());
        }
    }
    // A missing key must fail rather than leave a default value in the epoch; an empty map fails
    // too. A repeated key passes, and its last value stands.
    if (!have_round || !have_node) return std::unexpected(wire::Malformed::end());
    return epoch;
}

wire::Result<Stamp> read_stamp(wire::Reading& r) {
    auto n = r.read_map_len();
    if (!n) return std::unexpected(n.error());
    Stamp stamp;
    bool have_epoch = false, have_version = false;
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto key = r.read_str();
        if (!key) return std::unexpected(key.error());
        if (*key == "epoch") {
            auto e = read_epoch(r);
            if (!e) return std::unexpected(e.error());
            stamp.epoch = std::move(*e);
            have_epoch = true;
        } else if (*key == "version") {
            auto v = r.unsigned_();
            if (!v) return std::unexpected(v.error());
            stamp.version = *v;
            have_version = true;
        } else if (auto s = r.skip(); !s) {
            return std::unexpected(s.error());
        }
    }
    if (!have_epoch || !have_version) return std::unexpected(wire::Malformed::end());
    return stamp;
}

namespace {

// Nil is checked first, since a tag and a value follow only when something is present.
template <class T, class F>
wire::Result<std::optional<T>> optional_of(wire::Reading& r, F&& read) {
    auto is_nil = r.nil();
    if (!is_nil) return std::unexpected(is_nil.error());
    if (*is_nil) return std::optional<T>{};
    auto tag = r.tag();
    if (!tag) return std::unexpected(tag.error());
    auto v = read(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>{std::move(*v)};
}

}  // namespace

wire::Result<std::optional<Stamp>> read_optional_stamp(wire::Reading& r) {
    return optional_of<Stamp>(r, read_stamp);
}

wire::Result<std::optional<Epoch>> read_optional_epoch(wire::Reading& r) {
    return optional_of<Epoch>(r, read_epoch);
}

}  // namespace tavox::core::replication::messages
