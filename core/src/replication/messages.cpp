/*
 * Answers questions about replication messages and defines how epochs and stamps are laid out on
 * the wire. The at_top overloads reach into each message for its epochs and stamps and compare
 * their counters with round_limit. The writers produce maps with named fields, which the readers
 * accept in any order; an optional value is either nil or a tag followed by such a map.
 */
#include "tavox/core/replication/messages.hpp"

#include "tavox/core/overload.hpp"
#include "tavox/core/try.hpp"

namespace tavox::core::replication::messages {

// A page map whose only entry is the deleted page, with an empty body.
PageMap tombstone() { return PageMap{{std::string(deleted_page), bytes::Bytes{}}}; }

bool holds(const PageMap& pages, std::string_view name) { return pages.find(std::string(name)) != pages.end(); }

namespace {

using core::overload::Overload;

// The calls name the namespace: in here these two hide its other overloads,
// and the versions' own namespace, which lookup by argument searches, has none.
bool at_top(const std::optional<Stamp>& s) { return s && messages::at_top(*s); }
// An absent epoch or stamp has no counter, so it is not at the top.
bool at_top(const std::optional<Epoch>& e) { return e && messages::at_top(*e); }

}  // namespace

std::string_view kind_of(const Request& request) {
    // Follows the order of the request variant's alternatives; a new alternative needs its name at
    // the same position.
    static constexpr std::string_view names[] = {"Prepare", "Accept", "FetchPages", "Bury"};
    return names[request.index()];
}

std::string_view kind_of(const Reply& reply) {
    static constexpr std::string_view names[] = {"Promise", "Rejected", "Pages", "Accepted", "NeedFull", "Buried"};
    return names[reply.index()];
}

// The result refers into the request and lives no longer than it. Each lambda spells out its
// reference return type, since a deduced one would return a copy and leave the reference dangling.
const NodeId& sender_of(const Request& request) {
    return std::visit(Overload{
                          [](const Prepare& m) -> const NodeId& { return m.epoch.node; },
                          [](const Accept& m) -> const NodeId& { return m.stamp.epoch.node; },
                          [](const FetchPages& m) -> const NodeId& { return m.epoch.node; },
                          [](const Bury& m) -> const NodeId& { return m.node; },
                      },
                      request);
}

// Values beyond the limit count as well as the limit itself.
bool at_top(const Epoch& epoch) { return epoch.round >= round_limit; }

// Either counter is enough: a low version in an epoch at its limit is still at the top.
bool at_top(const Stamp& stamp) { return at_top(stamp.epoch) || stamp.version >= round_limit; }

bool at_top(const Request& request) {
    return std::visit(Overload{
                          [](const Prepare& m) { return at_top(m.epoch); },
                          [](const Accept& m) { return at_top(m.stamp) || at_top(m.base); },
                          [](const FetchPages& m) { return at_top(m.epoch); },
                          [](const Bury& m) { return at_top(m.stamp); },
                      },
                      request);
}

bool at_top(const Copy& copy) { return at_top(copy.accepted) || at_top(copy.promised); }

bool at_top(const Reply& reply) {
    return std::visit(Overload{
                          [](const Promise& m) { return at_top(m.epoch) || at_top(m.accepted); },
                          [](const Rejected& m) { return at_top(m.promised); },
                          [](const Pages& m) { return at_top(m.epoch) || at_top(m.accepted); },
                          [](const Accepted& m) { return at_top(m.stamp); },
                          [](const NeedFull& m) { return at_top(m.stamp); },
                          [](const Buried& m) { return at_top(m.stamp); },
                      },
                      reply);
}

void write_epoch(wire::Writer& w, const Epoch& epoch) {
    // The count announces how many pairs follow, so adding a field means raising it too.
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

// The tag goes in front of the stamp as the first of two array elements, in the order
// read_optional_stamp takes them.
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

// Reads as many pairs as the map announces. A key that comes twice keeps its last value, and an
// unknown key is passed over, so a sender may add fields.
wire::Result<Epoch> read_epoch(wire::Reading& r) {
    TAVOX_TRY(n, r.read_map_len());
    Epoch epoch;
    bool have_round = false, have_node = false;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(key, r.read_str());
        if (*key == "round") {
            TAVOX_TRY(v, r.unsigned_());
            epoch.round = *v;
            have_round = true;
        } else if (*key == "node") {
            TAVOX_TRY(v, r.node());
            epoch.node = std::move(*v);
            have_node = true;
        } else if (auto s = r.skip(); !s) {
            return std::unexpected(s.error());
        }
    }
    // A missing round would look like an ordinary default value, so flags record what was really
    // read.
    if (!have_round || !have_node) return std::unexpected(wire::Malformed::end());
    return epoch;
}

wire::Result<Stamp> read_stamp(wire::Reading& r) {
    TAVOX_TRY(n, r.read_map_len());
    Stamp stamp;
    bool have_epoch = false, have_version = false;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(key, r.read_str());
        if (*key == "epoch") {
            // The nested map is read to its end here, which leaves the reader at the stamp's next
            // key.
            TAVOX_TRY(e, read_epoch(r));
            stamp.epoch = std::move(*e);
            have_epoch = true;
        } else if (*key == "version") {
            TAVOX_TRY(v, r.unsigned_());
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

template <class T, class F>
wire::Result<std::optional<T>> optional_of(wire::Reading& r, F&& read) {
    TAVOX_TRY(is_nil, r.nil());
    if (*is_nil) return std::optional<T>{};
    TAVOX_TRY(tag, r.tag());
    TAVOX_TRY(v, read(r));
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
