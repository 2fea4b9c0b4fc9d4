/*
 * Turns membership messages into MessagePack bytes and back. Writing starts at encode or
 * encode_into, which names the body with kind_of and lets body_fields write its map. Reading
 * starts at decode, which reads the sender and then gathers the body's fields into Slots before
 * building the kind that was named. The two halves share nothing but the literal key and kind
 * strings, so a name changed on one side must change on the other. Inside records, event ids and
 * bodies the reader takes keys in any order and skips unknown ones, but a missing required field
 * refuses the whole message.
 */
#include "tavox/node/membership/wire.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "tavox/core/broken.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/core/try.hpp"
#include "tavox/core/wire.hpp"

namespace tavox::node::membership::wire {

namespace views = core::membership::views;
namespace broadcast = core::membership::broadcast;
namespace table = core::membership::table;
using core::overload::Overload;
using core::schema::msgpack::Reader;
using core::schema::msgpack::Signed;
using core::schema::msgpack::Unsigned;
using core::wire::Reading;
using core::wire::Writer;

// The reference points into this message's sender, so it must not outlive the message or a new
// assignment to sender.
const NodeId& Message::from() const {
    if (auto* r = std::get_if<Record>(&sender)) return r->node;
    return std::get<NodeId>(sender);
}

namespace {

// These strings go on the wire as body kinds, and body_at compares against the same spellings. The
// visit has no catch-all, so a new view fails to compile until it is named here; the chain in
// body_at gives no such help and must be extended by hand.
std::string_view view_kind(const views::View& v) {
    return std::visit(Overload{
                          [](const views::Join&) { return std::string_view("Join"); },
                          [](const views::ForwardJoin&) { return std::string_view("ForwardJoin"); },
                          [](const views::Neighbor&) { return std::string_view("Neighbor"); },
                          [](const views::NeighborReply&) { return std::string_view("NeighborReply"); },
                          [](const views::Disconnect&) { return std::string_view("Disconnect"); },
                          [](const views::Shuffle&) { return std::string_view("Shuffle"); },
                          [](const views::ShuffleReply&) { return std::string_view("ShuffleReply"); },
                      },
                      v);
}

std::string_view broadcast_kind(const broadcast::Broadcast& b) {
    return std::visit(Overload{
                          [](const broadcast::Gossip&) { return std::string_view("Gossip"); },
                          [](const broadcast::IHave&) { return std::string_view("IHave"); },
                          [](const broadcast::Graft&) { return std::string_view("Graft"); },
                          [](const broadcast::Prune&) { return std::string_view("Prune"); },
                      },
                      b);
}

// The number given to map must equal the key and value pairs written after it, here two. A wrong
// count would make the reader take the following bytes for part of this map, or leave some of it
// behind.
void event_id(Writer& w, const broadcast::EventId& id) {
    w.map(2);
    w.str("origin");
    w.node(id.origin);
    w.str("sequence");
    w.uint(id.sequence);
}

// The length goes first, so an empty list is still written, as an array of zero, and reads back as
// present but empty.
void nodes(Writer& w, const std::vector<NodeId>& list) {
    w.array(list.size());
    for (const auto& n : list) w.node(n);
}

// The status travels as its name rather than as a number, and record_at turns it back with
// status_named.
void write_record(Writer& w, const Record& r) {
    w.map(4);
    w.str("node");
    w.node(r.node);
    w.str("incarnation");
    w.uint(r.incarnation);
    w.str("status");
    w.str(table::name(r.status));
    w.str("types");
    w.array(r.types.size());
    for (const auto& t : r.types) w.str(t);
}

// Writes the complete body map, header included, because Sync and SyncReply have the same single
// field. The arms of body_fields that call it must therefore not write a map of their own.
void records(Writer& w, const std::vector<Record>& list) {
    w.map(1);
    w.str("records");
    w.array(list.size());
    for (const auto& r : list) write_record(w, r);
}

// Each arm writes exactly one map. Kinds without fields still write an empty one, because body_at
// reads a map length after every kind name.
void body_fields(Writer& w, const Body& body) {
    std::visit(Overload{
                   [&](const views::View& v) {
                       std::visit(Overload{
                                      [&](const views::Join&) { w.map(0); },
                                      [&](const views::ForwardJoin& m) {
                                          w.map(2);
                                          w.str("joiner");
                                          w.node(m.joiner);
                                          w.str("ttl");
                                          w.uint(m.ttl);
                                      },
                                      [&](const views::Neighbor& m) {
                                          w.map(1);
                                          w.str("priority");
                                          w.boolean(m.priority);
                                      },
                                      [&](const views::NeighborReply& m) {
                                          w.map(1);
                                          w.str("accepted");
                                          w.boolean(m.accepted);
                                      },
                                      [&](const views::Disconnect&) { w.map(0); },
                                      [&](const views::Shuffle& m) {
                                          w.map(3);
                                          w.str("origin");
                                          w.node(m.origin);
                                          w.str("sample");
                                          nodes(w, m.sample);
                                          w.str("ttl");
                                          w.uint(m.ttl);
                                      },
                                      [&](const views::ShuffleReply& m) {
                                          w.map(1);
                                          w.str("sample");
                                          nodes(w, m.sample);
                                      },
                                  },
                                  v);
                   },
                   [&](const broadcast::Broadcast& b) {
                       std::visit(Overload{
                                      [&](const broadcast::Gossip& m) {
                                          w.map(2);
                                          w.str("id");
                                          // The id is a nested map, so its "origin" key is read by
                                          // event_id_at and cannot be confused with the "origin"
                                          // of a Shuffle body.
                                          event_id(w, m.id);
                                          w.str("record");
                                          write_record(w, m.record);
                                      },
                                      [&](const broadcast::IHave& m) {
                                          w.map(1);
                                          w.str("id");
                                          event_id(w, m.id);
                                      },
                                      [&](const broadcast::Graft& m) {
                                          w.map(1);
                                          w.str("id");
                                          event_id(w, m.id);
                                      },
                                      [&](const broadcast::Prune&) { w.map(0); },
                                  },
                                  b);
                   },
                   [&](const Sync& m) { records(w, m.records); },
                   [&](const SyncReply& m) { records(w, m.records); },
                   [&](const Ping&) { w.map(0); },
                   [&](const Ack&) { w.map(0); },
               },
               body);
}

}  // namespace

// The kind is flat on the wire: a Gossip is tagged "Gossip", with nothing to say that it sits
// inside a Broadcast. Names must therefore be unique across views, broadcasts and the plain
// bodies, and body_at puts the nesting back.
std::string_view kind_of(const Body& body) {
    return std::visit(Overload{
                          [](const views::View& v) { return view_kind(v); },
                          [](const broadcast::Broadcast& b) { return broadcast_kind(b); },
                          [](const Sync&) { return std::string_view("Sync"); },
                          [](const SyncReply&) { return std::string_view("SyncReply"); },
                          [](const Ping&) { return std::string_view("Ping"); },
                          [](const Ack&) { return std::string_view("Ack"); },
                      },
                      body);
}

// Writes the bare record map without the "Message" tag or a sender, which is the form read_record
// takes.
void record(Bytes& out, const Record& r) {
    Writer w(out);
    write_record(w, r);
}

// Leaves a failed write for the caller to handle through the returned value. A Ping sent under a
// plain id comes out as ["Message", {"sender": ["NodeId", id], "body": ["Ping", {}]}].
core::schema::msgpack::Written encode_into(const Message& message, Bytes& out) {
    return core::wire::whole(out, [&](Writer& w) {
        w.tagged("Message", 2);
        w.str("sender");
        // A variant is written as a pair of alternative name and value, and sender_at refuses any
        // other length.
        w.array(2);
        if (auto* r = std::get_if<Record>(&message.sender)) {
            w.str("Record");
            write_record(w, *r);
        } else {
            w.str("NodeId");
            w.node(std::get<NodeId>(message.sender));
        }
        w.str("body");
        w.array(2);
        w.str(kind_of(message.body));
        body_fields(w, message.body);
    });
}

// For callers that treat a failed write as a broken invariant rather than as a result to handle.
Bytes encode(const Message& message) {
    Bytes out;
    if (!encode_into(message, out)) core::broken::invariant("a membership message encoded here has no value of 4 GiB");
    return out;
}

// --- reading ---

namespace {

// A shape the format refuses (wrong name, count or missing field).
constexpr Malformed shape = Malformed::end();

// The reader hands back an integer as either Signed or Unsigned, so both must be accepted: Signed
// 5 gives 5, Signed -1 is refused, and an Unsigned value passes unchanged even above the signed
// 64-bit maximum.
Result<std::uint64_t> non_negative(Reader& r) {
    TAVOX_TRY(v, r.read_int());
    if (auto* s = std::get_if<Signed>(&*v)) {
        if (s->value < 0) return std::unexpected(shape);
        return std::uint64_t(s->value);
    }
    return std::get<Unsigned>(*v).value;
}

// The optionals tell an absent field from a zero one: incarnation 0 is accepted, a record without
// incarnation is not. Missing "types" is allowed and gives an empty set. If a key is repeated, the
// later value replaces the earlier one.
Result<Record> record_at(Reading& r) {
    TAVOX_TRY(n, r.read_map_len());
    std::optional<NodeId> node;
    std::optional<std::uint64_t> incarnation;
    std::optional<table::Status> status;
    table::Types types;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(key, r.read_str());
        if (*key == "node") {
            TAVOX_TRY(id, r.node());
            node = std::move(*id);
        } else if (*key == "incarnation") {
            TAVOX_TRY(v, non_negative(r));
            incarnation = *v;
        } else if (*key == "status") {
            TAVOX_TRY(name, r.read_str());
            status = table::status_named(*name);
        } else if (*key == "types") {
            TAVOX_TRY(count, r.read_array_len());
            // Keeps the rule that the last key wins. Without it, "types" sent as ["a"] and again
            // as ["b"] would merge into both names instead of leaving "b".
            types.clear();
            for (std::uint32_t k = 0; k < *count; ++k) {
                TAVOX_TRY(t, r.read_str());
                types.emplace(*t);
            }
        } else {
            // The value of an unknown key must still be consumed, or the next pass would read it
            // as a key.
            TAVOX_TRY(s, r.skip());
        }
    }
    if (!node || !incarnation || !status) return std::unexpected(shape);
    return Record{std::move(*node), *incarnation, std::move(types), *status};
}

// Follows the same rules as record_at, except that both fields are required.
Result<broadcast::EventId> event_id_at(Reading& r) {
    TAVOX_TRY(n, r.read_map_len());
    std::optional<NodeId> origin;
    std::optional<std::uint64_t> sequence;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(key, r.read_str());
        if (*key == "origin") {
            TAVOX_TRY(id, r.node());
            origin = std::move(*id);
        } else if (*key == "sequence") {
            TAVOX_TRY(v, non_negative(r));
            sequence = *v;
        } else {
            TAVOX_TRY(s, r.skip());
        }
    }
    if (!origin || !sequence) return std::unexpected(shape);
    return broadcast::EventId{std::move(*origin), *sequence};
}

Result<std::vector<NodeId>> nodes_at(Reading& r) {
    TAVOX_TRY(n, r.items());
    // The vector grows as elements are read, with no reservation from the declared count, so a
    // large count followed by little data ends at the first failed read.
    std::vector<NodeId> out;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(id, r.node());
        out.push_back(std::move(*id));
    }
    return out;
}

// One record that cannot be read fails the whole list; no partial list is returned.
Result<std::vector<Record>> records_at(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    std::vector<Record> out;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(rec, record_at(r));
        out.push_back(std::move(*rec));
    }
    return out;
}

// An unknown alternative name is refused, unlike an unknown map key, because no Sender could be
// built from it.
Result<Sender> sender_at(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    if (*n != 2) return std::unexpected(shape);
    TAVOX_TRY(name, r.read_str());
    if (*name == "Record") {
        TAVOX_TRY(rec, record_at(r));
        return Sender{std::move(*rec)};
    }
    if (*name == "NodeId") {
        TAVOX_TRY(id, r.node());
        return Sender{std::move(*id)};
    }
    return std::unexpected(shape);
}

// Every field a body may carry, read before the kind picks what it needs.
struct Slots {
    // A slot stays empty until its key has been read, which lets body_at tell a missing field from
    // a zero, a false or an empty list.
    std::optional<broadcast::EventId> id;
    std::optional<std::uint32_t> ttl;
    // The two keys can share a slot because no kind carries both.
    std::optional<NodeId> node;  // "joiner" or "origin"
    std::optional<Record> record;
    std::optional<std::vector<NodeId>> sample;
    std::optional<std::vector<Record>> records;
    // The kind decides which meaning applies, Neighbor for priority and NeighborReply for
    // accepted.
    std::optional<bool> flag;  // "priority" or "accepted"
};

// The key alone chooses how the value is read, whatever the kind. A malformed "record" therefore
// fails even a Ping, which would not have used it.
Result<void> slot_at(Reading& r, std::string_view key, Slots& s) {
    if (key == "id") {
        TAVOX_TRY(v, event_id_at(r));
        s.id = std::move(*v);
    } else if (key == "ttl") {
        TAVOX_TRY(v, non_negative(r));
        // Checked before narrowing: 4294967295 passes, while 4294967296 would otherwise wrap to 0.
        if (*v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(shape);
        s.ttl = std::uint32_t(*v);
    } else if (key == "joiner" || key == "origin") {
        TAVOX_TRY(v, r.node());
        s.node = std::move(*v);
    } else if (key == "record") {
        TAVOX_TRY(v, record_at(r));
        s.record = std::move(*v);
    } else if (key == "sample") {
        TAVOX_TRY(v, nodes_at(r));
        s.sample = std::move(*v);
    } else if (key == "records") {
        TAVOX_TRY(v, records_at(r));
        s.records = std::move(*v);
    } else if (key == "priority" || key == "accepted") {
        TAVOX_TRY(v, r.boolean());
        s.flag = *v;
    } else {
        TAVOX_TRY(v, r.skip());
    }
    return {};
}

// Works in two steps: every field goes into its slot first, then the kind checks and moves out the
// ones it needs. Fields the kind does not use are dropped.
Result<Body> body_at(Reading& r) {
    TAVOX_TRY(kind, r.tag());
    TAVOX_TRY(n, r.read_map_len());
    Slots s;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(key, r.read_str());
        TAVOX_TRY(ok, slot_at(r, *key, s));
    }
    const std::string_view k = *kind;
    // Serves both a required field that is absent and, at the end, a kind that is not known.
    auto missing = std::unexpected(shape);
    if (k == "Gossip") {
        if (!s.id || !s.record) return missing;
        // The nested braces rebuild the Broadcast layer that kind_of left off the wire.
        return Body{broadcast::Broadcast{broadcast::Gossip{std::move(*s.id), std::move(*s.record)}}};
    }
    if (k == "IHave" || k == "Graft") {
        if (!s.id) return missing;
        if (k == "IHave") return Body{broadcast::Broadcast{broadcast::IHave{std::move(*s.id)}}};
        return Body{broadcast::Broadcast{broadcast::Graft{std::move(*s.id)}}};
    }
    // Kinds without fields check no slots.
    if (k == "Prune") return Body{broadcast::Broadcast{broadcast::Prune{}}};
    if (k == "Sync" || k == "SyncReply") {
        if (!s.records) return missing;
        if (k == "Sync") return Body{Sync{std::move(*s.records)}};
        return Body{SyncReply{std::move(*s.records)}};
    }
    if (k == "Ping") return Body{Ping{}};
    if (k == "Ack") return Body{Ack{}};
    if (k == "Join") return Body{views::View{views::Join{}}};
    if (k == "Disconnect") return Body{views::View{views::Disconnect{}}};
    if (k == "ForwardJoin") {
        // Presence is what counts here, so a ttl of 0 is accepted.
        if (!s.node || !s.ttl) return missing;
        return Body{views::View{views::ForwardJoin{std::move(*s.node), *s.ttl}}};
    }
    if (k == "Neighbor") {
        if (!s.flag) return missing;
        return Body{views::View{views::Neighbor{*s.flag}}};
    }
    if (k == "NeighborReply") {
        if (!s.flag) return missing;
        return Body{views::View{views::NeighborReply{*s.flag}}};
    }
    if (k == "Shuffle") {
        // An empty sample is accepted as well, since the slot is filled once the key has been
        // read.
        if (!s.node || !s.sample || !s.ttl) return missing;
        return Body{views::View{views::Shuffle{std::move(*s.node), std::move(*s.sample), *s.ttl}}};
    }
    if (k == "ShuffleReply") {
        if (!s.sample) return missing;
        return Body{views::View{views::ShuffleReply{std::move(*s.sample)}}};
    }
    // A kind outside the chain refuses the message instead of being ignored, so a new kind cannot
    // be read by nodes that lack a branch for it.
    return missing;
}

}  // namespace

Result<Record> read_record(Reader& reader) {
    // The typed reads share the caller's cursor: start where it stands, leave it after the map.
    Reading r(reader.data());
    r.seek(reader.pos());
    // The result is kept instead of returned early on failure, so that the caller's cursor is
    // moved in both cases. After a failed read it stands where reading stopped.
    auto out = record_at(r);
    reader.seek(r.pos());
    return out;
}

// The sender and body may come in either order, but both must be there.
Result<Message> decode(ByteView payload) {
    Reading r(payload);
    TAVOX_TRY(name, r.tag());
    if (*name != "Message") return std::unexpected(shape);
    TAVOX_TRY(n, r.read_map_len());
    // With exactly two entries required, a repeated "sender" or an unknown key takes the place of
    // the other field, and the check after the loop then refuses the message.
    if (*n != 2) return std::unexpected(shape);
    std::optional<Sender> sender;
    std::optional<Body> body;
    for (int i = 0; i < 2; ++i) {
        TAVOX_TRY(key, r.read_str());
        if (*key == "sender") {
            TAVOX_TRY(v, sender_at(r));
            sender = std::move(*v);
        } else if (*key == "body") {
            TAVOX_TRY(v, body_at(r));
            body = std::move(*v);
        } else {
            TAVOX_TRY(v, r.skip());
        }
    }
    if (!sender || !body) return std::unexpected(shape);
    return Message{std::move(*sender), std::move(*body)};
}

}  // namespace tavox::node::membership::wire
