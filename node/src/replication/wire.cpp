/*
 * Writes replication messages to bytes and reads them back, both driven by the one table that
 * shapes() builds. A Shape there names a kind and its fields, and field() makes a field from a
 * member pointer and a Codec, which joins a writing and a reading function. encode_into goes
 * through the message's group to the message itself, whose Shape write() then follows field by
 * field. decode reads the kind and the field count and finds the Shape of that name, with which
 * read() fills a new message and wraps it in its group. Fields may arrive in any order.
 */
#include "tavox/node/replication/wire.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavox/core/broken.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/core/try.hpp"

namespace tavox::node::replication::wire {

using tavox::core::node::NodeId;
using tavox::core::placement::Range;
using namespace messages;
using namespace handoff;

namespace {

using core::overload::Overload;

void names_of(Writer& w, const Names& names) {
    w.array(names.size());
    for (const auto& n : names) w.str(n);
}

// Each entry is an array of two items, the name and then the length, without field names.
// read_sizes goes by position and refuses an inner array of another length, so a third item here
// would need a change there as well.
void sizes_of(Writer& w, const Sizes& sizes) {
    w.array(sizes.size());
    for (const auto& [name, length] : sizes) {
        w.array(2);
        w.str(name);
        w.uint(length);
    }
}

// The 6 in the map header has to equal the number of name and value pairs below it, or a reader
// would lose its place after the copy. A new field needs a higher count here and a branch in
// read_copy, which would otherwise skip it.
void copy_of(Writer& w, const Copy& c) {
    w.map(6);
    w.str("key");
    w.str(c.key);
    w.str("accepted");
    stamp_of(w, c.accepted);
    w.str("promised");
    epoch_of(w, c.promised);
    w.str("pages");
    pages_of(w, c.pages);
    w.str("part");
    w.uint(c.part);
    w.str("final");
    w.boolean(c.final);
}

void copies_of(Writer& w, const std::vector<Copy>& copies) {
    w.array(copies.size());
    for (const auto& c : copies) copy_of(w, c);
}

// Both ends are written for every range, zero or not, since read_ranges refuses a range that lacks
// either.
void ranges_of(Writer& w, const std::vector<Range>& ranges) {
    w.array(ranges.size());
    for (const auto& r : ranges) {
        w.map(2);
        w.str("start");
        w.uint(r.start);
        w.str("end");
        w.uint(r.end);
    }
}

// --- reading ---

Result<std::uint32_t> read_part(Reading& r) {
    TAVOX_TRY(v, r.unsigned_());
    // Checked before the cast, which would keep only the low 32 bits: 4294967296 would turn into
    // part 0 and pass for the first part.
    if (*v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Malformed::end());
    return std::uint32_t(*v);
}

// The pairs stay in the order they were read and a name that comes twice is kept twice, unlike in
// read_pages, where a name has one entry.
Result<Sizes> read_sizes(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    Sizes out;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(m, r.read_array_len());
        if (*m != 2) return std::unexpected(Malformed::shape("an array of 2 items", "an array of another length"));
        TAVOX_TRY(name, r.text());
        TAVOX_TRY(length, r.unsigned_());
        out.emplace_back(std::move(*name), *length);
    }
    return out;
}

Result<std::vector<Range>> read_ranges(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    std::vector<Range> out;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(m, r.read_map_len());
        Range range;
        // A range sent with a start of 0 looks the same as one whose start never came, so presence
        // is tracked beside the value.
        bool have_start = false, have_end = false;
        for (std::uint32_t j = 0; j < *m; ++j) {
            TAVOX_TRY(key, r.read_str());
            if (*key == "start") {
                TAVOX_TRY(v, r.unsigned_());
                range.start = *v;
                have_start = true;
            } else if (*key == "end") {
                TAVOX_TRY(v, r.unsigned_());
                range.end = *v;
                have_end = true;
            } else {
                // The value of an unknown name still has to be consumed, or the next read_str
                // would meet that value instead of a name. This is what lets a range carry names
                // this reader does not know.
                TAVOX_TRY(s, r.skip());
            }
        }
        if (!have_start || !have_end) return std::unexpected(Malformed::end());
        out.push_back(range);
    }
    return out;
}

// Nothing is required here: a field that does not come keeps the default of a new Copy, and an
// empty map gives a default Copy. When a name comes twice, the later value stands.
Result<Copy> read_copy(Reading& r) {
    TAVOX_TRY(n, r.read_map_len());
    Copy c;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(key, r.read_str());
        if (*key == "key") {
            TAVOX_TRY(v, r.text());
            c.key = std::move(*v);
        } else if (*key == "accepted") {
            TAVOX_TRY(v, read_optional_stamp(r));
            c.accepted = std::move(*v);
        } else if (*key == "promised") {
            TAVOX_TRY(v, read_optional_epoch(r));
            c.promised = std::move(*v);
        } else if (*key == "pages") {
            TAVOX_TRY(v, read_pages(r));
            c.pages = std::move(*v);
        } else if (*key == "part") {
            TAVOX_TRY(v, read_part(r));
            c.part = *v;
        } else if (*key == "final") {
            TAVOX_TRY(v, r.boolean());
            c.final = *v;
        } else {
            TAVOX_TRY(s, r.skip());
        }
    }
    return c;
}

Result<std::vector<Copy>> read_copies(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    std::vector<Copy> out;
    for (std::uint32_t i = 0; i < *n; ++i) {
        // One malformed copy fails the whole array, and the copies read before it are dropped with
        // it.
        TAVOX_TRY(c, read_copy(r));
        out.push_back(std::move(*c));
    }
    return out;
}

// --- the fields of each kind ---

// How the value of one field is written and read.
template <class V, auto write_, auto read_>
struct Codec {
    using Value = V;
    // The two functions are template arguments, so a Codec is a type without state. That lets
    // field() call it from lambdas that capture nothing.
    static void write(Writer& w, const V& v) { write_(w, v); }
    static Result<V> read(Reading& r) { return read_(r); }
};

using Text = Codec<std::string, [](Writer& w, const std::string& v) { w.str(v); },
                   [](Reading& r) { return r.text(); }>;
using Node = Codec<NodeId, [](Writer& w, const NodeId& v) { w.node(v); }, [](Reading& r) { return r.node(); }>;
using EpochOf = Codec<Epoch, write_epoch, read_epoch>;
using StampOf = Codec<Stamp, write_stamp, read_stamp>;
using MaybeStamp = Codec<std::optional<Stamp>, stamp_of, read_optional_stamp>;
using Part = Codec<std::uint32_t, [](Writer& w, const std::uint32_t& v) { w.uint(v); }, read_part>;
using Count = Codec<std::uint64_t, [](Writer& w, const std::uint64_t& v) { w.uint(v); },
                    [](Reading& r) { return r.unsigned_(); }>;
using Flag = Codec<bool, [](Writer& w, const bool& v) { w.boolean(v); }, [](Reading& r) { return r.boolean(); }>;
using PagesOf = Codec<PageMap, pages_of, read_pages>;
using NamesOf = Codec<Names, names_of, read_names>;
using SizesOf = Codec<Sizes, sizes_of, read_sizes>;
using RangesOf = Codec<std::vector<Range>, ranges_of, read_ranges>;
using CopiesOf = Codec<std::vector<Copy>, copies_of, read_copies>;

// Takes the type of a member pointer apart to find the class it belongs to. For &Prepare::epoch it
// yields Prepare, so an entry of the table need not name its message a second time.
template <class>
struct member_of;
template <class M, class V>
struct member_of<V M::*> {
    using type = M;
};

// One field of the message M: its name on the wire, and how its value is
// written from M, read into M, or read and let go (a field of another kind
// is still read in its form). A message without a required field is refused.
template <class M>
struct Field {
    std::string_view name;
    void (*write)(Writer&, const M&);
    Result<void> (*read)(Reading&, M&);
    Result<void> (*check)(Reading&);
    // A field left at false may be absent, and the message then keeps what M{} gives that member.
    // It is set for the fields without which read() refuses the message.
    bool required = false;
};

// Builds the table entry for one member. The member and its codec are template arguments and not
// captures, because only lambdas that capture nothing convert to the plain function pointers that
// Field holds.
template <auto member, class C>
Field<typename member_of<decltype(member)>::type> field(std::string_view name, bool required = false) {
    using M = typename member_of<decltype(member)>::type;
    return {name, [](Writer& w, const M& m) { C::write(w, m.*member); },
            [](Reading& r, M& m) -> Result<void> {
                TAVOX_TRY(v, C::read(r));
                // Reached only when the value was read whole; a failed read returns above and
                // leaves the member as it was.
                m.*member = std::move(*v);
                return {};
            },
            [](Reading& r) -> Result<void> {
                // The same codec as in the reading function, with the value dropped. A malformed
                // value therefore fails the message even where the field has no use.
                TAVOX_TRY(v, C::read(r));
                return {};
            },
            required};
}

// A kind: its name and its fields in the order they are written; one table
// serves both directions, so they cannot drift apart.
template <class M>
struct Shape {
    std::string_view kind;
    // The position of a field in this list is the order write() follows and also its index in the
    // seen list of read().
    std::vector<Field<M>> fields;
};

// The return type is deduced because it is a tuple with one Shape for each message type. A message
// type may stand in it once only, since write() picks its Shape by type. The order of the kinds
// matters too: check() goes through them from the first and takes the first field with the name it
// looks for.
const auto& shapes() {
    // Built on the first call and shared from then on. The language makes that first call happen
    // once even with several threads, and nothing changes the table afterwards.
    static const auto all = std::tuple{
        Shape<Prepare>{"Prepare",
                       {field<&Prepare::actor, Text>("actor"), field<&Prepare::key, Text>("key"),
                        field<&Prepare::epoch, EpochOf>("epoch", true)}},
        Shape<Accept>{"Accept",
                      {field<&Accept::actor, Text>("actor"), field<&Accept::key, Text>("key"),
                       field<&Accept::stamp, StampOf>("stamp", true), field<&Accept::base, MaybeStamp>("base"),
                       field<&Accept::part, Part>("part"), field<&Accept::final, Flag>("final"),
                       field<&Accept::pages, PagesOf>("pages"), field<&Accept::dropped, NamesOf>("dropped")}},
        Shape<FetchPages>{"FetchPages",
                          {field<&FetchPages::actor, Text>("actor"), field<&FetchPages::key, Text>("key"),
                           field<&FetchPages::epoch, EpochOf>("epoch", true),
                           field<&FetchPages::names, NamesOf>("names"), field<&FetchPages::part, Part>("part")}},
        Shape<Bury>{"Bury",
                    {field<&Bury::actor, Text>("actor"), field<&Bury::key, Text>("key"),
                     field<&Bury::stamp, StampOf>("stamp", true), field<&Bury::node, Node>("node", true)}},
        Shape<Promise>{"Promise",
                       {field<&Promise::actor, Text>("actor"), field<&Promise::key, Text>("key"),
                        field<&Promise::epoch, EpochOf>("epoch", true), field<&Promise::replica, Node>("replica", true),
                        field<&Promise::accepted, MaybeStamp>("accepted"), field<&Promise::sizes, SizesOf>("sizes"),
                        field<&Promise::pages, PagesOf>("pages"), field<&Promise::receiving, Flag>("receiving")}},
        Shape<Rejected>{"Rejected",
                        {field<&Rejected::actor, Text>("actor"), field<&Rejected::key, Text>("key"),
                         field<&Rejected::replica, Node>("replica", true),
                         field<&Rejected::promised, EpochOf>("promised", true)}},
        Shape<messages::Pages>{
            "Pages",
            {field<&messages::Pages::actor, Text>("actor"), field<&messages::Pages::key, Text>("key"),
             field<&messages::Pages::epoch, EpochOf>("epoch", true),
             field<&messages::Pages::accepted, MaybeStamp>("accepted"), field<&messages::Pages::part, Part>("part"),
             field<&messages::Pages::final, Flag>("final"), field<&messages::Pages::pages, PagesOf>("pages")}},
        Shape<Accepted>{"Accepted",
                        {field<&Accepted::actor, Text>("actor"), field<&Accepted::key, Text>("key"),
                         field<&Accepted::stamp, StampOf>("stamp", true),
                         field<&Accepted::replica, Node>("replica", true),
                         field<&Accepted::receiving, Flag>("receiving")}},
        Shape<NeedFull>{"NeedFull",
                        {field<&NeedFull::actor, Text>("actor"), field<&NeedFull::key, Text>("key"),
                         field<&NeedFull::stamp, StampOf>("stamp", true),
                         field<&NeedFull::replica, Node>("replica", true)}},
        Shape<Buried>{"Buried",
                      {field<&Buried::actor, Text>("actor"), field<&Buried::key, Text>("key"),
                       field<&Buried::stamp, StampOf>("stamp", true), field<&Buried::replica, Node>("replica", true),
                       field<&Buried::receiving, Flag>("receiving")}},
        Shape<PullRange>{"PullRange",
                         {field<&PullRange::actor, Text>("actor"), field<&PullRange::node, Node>("node", true),
                          field<&PullRange::transfer, Count>("transfer"),
                          field<&PullRange::ranges, RangesOf>("ranges")}},
        // Before TookKeys: "keys" of any other kind are copies of key states.
        Shape<RangeKeys>{"RangeKeys",
                         {field<&RangeKeys::actor, Text>("actor"), field<&RangeKeys::replica, Node>("replica", true),
                          field<&RangeKeys::transfer, Count>("transfer"), field<&RangeKeys::stream, Count>("stream"),
                          field<&RangeKeys::part, Part>("part"), field<&RangeKeys::final, Flag>("final"),
                          field<&RangeKeys::receiving, Flag>("receiving"),
                          field<&RangeKeys::keys, CopiesOf>("keys"), field<&RangeKeys::keeps, Flag>("keeps")}},
        Shape<HandKeys>{"HandKeys",
                        {field<&HandKeys::actor, Text>("actor"), field<&HandKeys::node, Node>("node", true),
                         field<&HandKeys::stream, Count>("stream"), field<&HandKeys::part, Part>("part"),
                         field<&HandKeys::final, Flag>("final"), field<&HandKeys::keys, CopiesOf>("keys")}},
        Shape<TookKeys>{"TookKeys",
                        {field<&TookKeys::actor, Text>("actor"), field<&TookKeys::replica, Node>("replica", true),
                         field<&TookKeys::keys, NamesOf>("keys")}},
        Shape<hold::Hold>{"Hold", {field<&hold::Hold::round, Count>("round", true),
                                   field<&hold::Hold::view, Count>("view", true)}},
        Shape<hold::Held>{"Held", {field<&hold::Held::round, Count>("round", true),
                                   field<&hold::Held::view, Count>("view", true)}},
        Shape<hold::Released>{"Released",
                              {field<&hold::Released::actor, Text>("actor"), field<&hold::Released::key, Text>("key"),
                               field<&hold::Released::epoch, EpochOf>("epoch", true)}},
        Shape<hold::Holding>{"Holding",
                             {field<&hold::Holding::actor, Text>("actor"), field<&hold::Holding::key, Text>("key"),
                              field<&hold::Holding::epoch, EpochOf>("epoch", true)}},
    };
    return all;
}

template <class M>
void write(Writer& w, const M& m) {
    // Found by type while compiling, so a message type that has no Shape in the table does not
    // compile here.
    const auto& shape = std::get<Shape<M>>(shapes());
    // The count comes from the table, as do the pairs written below, so header and body agree.
    // Optional fields are written as well, even when they hold their default.
    w.tagged(shape.kind, shape.fields.size());
    for (const auto& f : shape.fields) {
        w.str(f.name);
        f.write(w, m);
    }
}

// A field the kind has no use for: read in the form the first kind that has
// it gives it, and let go; a name no kind has is skipped.
Result<void> check(Reading& r, std::string_view name) {
    return std::apply(
        [&](const auto&... shape) -> Result<void> {
            // Null means that no kind has offered the name yet. The first match stays, because the
            // lambda below looks no further once this is set. A "stream" inside an Accept, for
            // example, is read as the unsigned number RangeKeys makes of it, and a string there
            // refuses the message.
            Result<void> (*found)(Reading&) = nullptr;
            auto look = [&](const auto& s) {
                for (const auto& f : s.fields)
                    if (!found && f.name == name) found = f.check;
            };
            (look(shape), ...);
            return found ? found(r) : r.skip();
        },
        shapes());
}

template <class M>
Result<Message> read(Reading& r, std::uint32_t count, const Shape<M>& shape) {
    M m{};
    // Runs parallel to shape.fields and records which of them came. The message cannot tell this
    // itself, since a field may be sent with its default value.
    std::vector<bool> seen(shape.fields.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        TAVOX_TRY(name, r.read_str());
        auto f = std::find_if(shape.fields.begin(), shape.fields.end(), [&](const auto& f) { return f.name == *name; });
        if (f == shape.fields.end()) {
            // The name is not one of this kind, but its value still has to be taken off the
            // payload. An error in it ends the message like an error in a known field.
            TAVOX_TRY(ok, check(r, *name));
            continue;
        }
        // A name that comes twice is read twice into the same member, so the later value stands.
        TAVOX_TRY(ok, f->read(r, m));
        seen[std::size_t(f - shape.fields.begin())] = true;
    }
    // Only now can absence be judged, as names come in any order. A Prepare without "epoch" is
    // refused here, while one without "actor" passes with the value that M{} gave it.
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (shape.fields[i].required && !seen[i]) return std::unexpected(Malformed::end());
    // Chooses the group by asking which variant can be built from M, so the table need not say it.
    // A kind that fits none of the first three is taken for a Pull, and one that does not fit
    // there either fails to compile.
    if constexpr (std::is_constructible_v<Request, M>) {
        return Message{Request{std::move(m)}};
    } else if constexpr (std::is_constructible_v<Reply, M>) {
        return Message{Reply{std::move(m)}};
    } else if constexpr (std::is_constructible_v<hold::Message, M>) {
        return Message{hold::Message{std::move(m)}};
    } else {
        return Message{Pull{std::move(m)}};
    }
}

}  // namespace

// The outer variant gives only the group, and the kind_of of that group names the message. A new
// group needs a line here, or the visit does not compile.
std::string_view kind_of(const Message& message) {
    return std::visit(
        Overload{
            [](const Request& m) { return messages::kind_of(m); },
            [](const Reply& m) { return messages::kind_of(m); },
            [](const Pull& m) { return handoff::kind_of(m); },
            [](const hold::Message& m) { return hold::kind_of(m); },
        },
        message);
}

// Pages go out as an array of pairs and not as a map, each with the name first and the bytes as
// binary data. The order is that in which PageMap is walked.
void pages_of(Writer& w, const PageMap& pages) {
    w.array(pages.size());
    for (const auto& [name, bytes] : pages) {
        w.array(2);
        w.str(name);
        w.bin(bytes);
    }
}

Result<PageMap> read_pages(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    PageMap out;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(m, r.read_array_len());
        if (*m != 2) return std::unexpected(Malformed::shape("an array of 2 items", "an array of another length"));
        TAVOX_TRY(name, r.text());
        TAVOX_TRY(bytes, r.bytes());
        // A page name that comes twice keeps the bytes that came last, so the result can hold
        // fewer pages than the array had items.
        out.insert_or_assign(std::move(*name), std::move(*bytes));
    }
    return out;
}

// Order and duplicates are kept. An empty array gives an empty list, and one item that is not text
// fails the whole list.
Result<Names> read_names(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    // Grown as the names read, not reserved for the count claimed: a name
    // costs one byte on the wire and a string here, so a count alone would
    // make a short payload take many times its size before it fails.
    Names out;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(name, r.text());
        out.push_back(std::move(*name));
    }
    return out;
}

tavox::core::schema::msgpack::Written encode_into(const Message& message, Bytes& out) {
    // Two visits are needed because Message is a variant of variants: the outer one opens the
    // group and the inner one reaches the message type, which selects the instance of write(). The
    // result tells whether the encoding succeeded, and the caller has to look at it.
    return tavox::core::wire::whole(out, [&](Writer& w) {
        std::visit([&](const auto& group) { std::visit([&](const auto& m) { write(w, m); }, group); }, message);
    });
}

// For callers that have no use for a failed encoding: it is treated here as a broken invariant,
// where encode_into hands the result back.
Bytes encode(const Message& message) {
    Bytes out;
    if (!encode_into(message, out))
        tavox::core::broken::invariant("a replication message encoded here has no value of 4 GiB");
    return out;
}

Result<Message> decode(ByteView payload) {
    Reading r(payload);
    TAVOX_TRY(head, r.tagged());
    const auto& [kind, count] = *head;
    return std::apply(
        [&](const auto&... shape) -> Result<Message> {
            // Empty means that no kind had the name, which is a different thing from a kind that
            // was found but whose fields were malformed. The first gets the error about an unknown
            // kind below, the second keeps its own.
            std::optional<Result<Message>> message;
            auto one = [&](const auto& s) {
                // The fold goes on over the remaining shapes after a match, so the test on message
                // comes first. A second read would start where the first one left the payload.
                if (!message && s.kind == kind) message = read(r, count, s);
            };
            (one(shape), ...);
            if (!message) return std::unexpected(Malformed::shape("a replication message", "an unknown kind"));
            return std::move(*message);
        },
        shapes());
}

}  // namespace tavox::node::replication::wire
