#include "tavox/node/replication/wire.hpp"

#include <limits>
#include <utility>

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

void sizes_of(Writer& w, const Sizes& sizes) {
    w.array(sizes.size());
    for (const auto& [name, length] : sizes) {
        w.array(2);
        w.str(name);
        w.uint(length);
    }
}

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

void field(Writer& w, std::string_view name) { w.str(name); }

void write_request(Writer& w, const Request& request) {
    std::visit(Overload{
                   [&](const Prepare& m) {
                       w.entity("Prepare", 3, m.actor, m.key);
                       field(w, "epoch");
                       write_epoch(w, m.epoch);
                   },
                   [&](const Accept& m) {
                       w.entity("Accept", 8, m.actor, m.key);
                       field(w, "stamp");
                       write_stamp(w, m.stamp);
                       field(w, "base");
                       stamp_of(w, m.base);
                       field(w, "part");
                       w.uint(m.part);
                       field(w, "final");
                       w.boolean(m.final);
                       field(w, "pages");
                       pages_of(w, m.pages);
                       field(w, "dropped");
                       names_of(w, m.dropped);
                   },
                   [&](const FetchPages& m) {
                       w.entity("FetchPages", 5, m.actor, m.key);
                       field(w, "epoch");
                       write_epoch(w, m.epoch);
                       field(w, "names");
                       names_of(w, m.names);
                       field(w, "part");
                       w.uint(m.part);
                   },
                   [&](const Bury& m) {
                       w.entity("Bury", 4, m.actor, m.key);
                       field(w, "stamp");
                       write_stamp(w, m.stamp);
                       field(w, "node");
                       w.node(m.node);
                   },
               },
               request);
}

void write_reply(Writer& w, const Reply& reply) {
    std::visit(Overload{
                   [&](const Promise& m) {
                       w.entity("Promise", 8, m.actor, m.key);
                       field(w, "epoch");
                       write_epoch(w, m.epoch);
                       field(w, "replica");
                       w.node(m.replica);
                       field(w, "accepted");
                       stamp_of(w, m.accepted);
                       field(w, "sizes");
                       sizes_of(w, m.sizes);
                       field(w, "pages");
                       pages_of(w, m.pages);
                       field(w, "receiving");
                       w.boolean(m.receiving);
                   },
                   [&](const Rejected& m) {
                       w.entity("Rejected", 4, m.actor, m.key);
                       field(w, "replica");
                       w.node(m.replica);
                       field(w, "promised");
                       write_epoch(w, m.promised);
                   },
                   [&](const Pages& m) {
                       w.entity("Pages", 7, m.actor, m.key);
                       field(w, "epoch");
                       write_epoch(w, m.epoch);
                       field(w, "accepted");
                       stamp_of(w, m.accepted);
                       field(w, "part");
                       w.uint(m.part);
                       field(w, "final");
                       w.boolean(m.final);
                       field(w, "pages");
                       pages_of(w, m.pages);
                   },
                   [&](const Accepted& m) {
                       w.entity("Accepted", 5, m.actor, m.key);
                       field(w, "stamp");
                       write_stamp(w, m.stamp);
                       field(w, "replica");
                       w.node(m.replica);
                       field(w, "receiving");
                       w.boolean(m.receiving);
                   },
                   [&](const NeedFull& m) {
                       w.entity("NeedFull", 4, m.actor, m.key);
                       field(w, "stamp");
                       write_stamp(w, m.stamp);
                       field(w, "replica");
                       w.node(m.replica);
                   },
                   [&](const Buried& m) {
                       w.entity("Buried", 5, m.actor, m.key);
                       field(w, "stamp");
                       write_stamp(w, m.stamp);
                       field(w, "replica");
                       w.node(m.replica);
                       field(w, "receiving");
                       w.boolean(m.receiving);
                   },
               },
               reply);
}

void pull_head(Writer& w, std::string_view kind, std::uint64_t n, const std::string& actor) {
    w.tagged(kind, n);
    field(w, "actor");
    w.str(actor);
}

void write_pull(Writer& w, const Pull& pull) {
    std::visit(Overload{
                   [&](const PullRange& m) {
                       pull_head(w, "PullRange", 4, m.actor);
                       field(w, "node");
                       w.node(m.node);
                       field(w, "transfer");
                       w.uint(m.transfer);
                       field(w, "ranges");
                       w.array(m.ranges.size());
                       for (const auto& r : m.ranges) {
                           w.map(2);
                           w.str("start");
                           w.uint(r.start);
                           w.str("end");
                           w.uint(r.end);
                       }
                   },
                   [&](const RangeKeys& m) {
                       pull_head(w, "RangeKeys", 8, m.actor);
                       field(w, "replica");
                       w.node(m.replica);
                       field(w, "transfer");
                       w.uint(m.transfer);
                       field(w, "stream");
                       w.uint(m.stream);
                       field(w, "part");
                       w.uint(m.part);
                       field(w, "final");
                       w.boolean(m.final);
                       field(w, "receiving");
                       w.boolean(m.receiving);
                       field(w, "keys");
                       copies_of(w, m.keys);
                   },
                   [&](const HandKeys& m) {
                       pull_head(w, "HandKeys", 6, m.actor);
                       field(w, "node");
                       w.node(m.node);
                       field(w, "stream");
                       w.uint(m.stream);
                       field(w, "part");
                       w.uint(m.part);
                       field(w, "final");
                       w.boolean(m.final);
                       field(w, "keys");
                       copies_of(w, m.keys);
                   },
                   [&](const TookKeys& m) {
                       pull_head(w, "TookKeys", 3, m.actor);
                       field(w, "replica");
                       w.node(m.replica);
                       field(w, "keys");
                       names_of(w, m.keys);
                   },
               },
               pull);
}

// --- reading ---

Result<std::uint32_t> read_part(Reading& r) {
    TAVOX_TRY(v, r.unsigned_());
    if (*v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Malformed::end());
    return std::uint32_t(*v);
}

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
                TAVOX_TRY(s, r.skip());
            }
        }
        if (!have_start || !have_end) return std::unexpected(Malformed::end());
        out.push_back(range);
    }
    return out;
}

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
        TAVOX_TRY(c, read_copy(r));
        out.push_back(std::move(*c));
    }
    return out;
}

// Reads one field's value into the record; an unknown name is skipped.
Result<void> read_field(Reading& r, std::string_view kind, std::string_view name, Fields& h) {
    auto put = [](auto& slot, auto v) -> Result<void> {
        if (!v) return std::unexpected(v.error());
        slot = std::move(*v);
        return {};
    };
    if (name == "actor") return put(h.actor, r.text());
    if (name == "key") return put(h.key, r.text());
    if (name == "epoch") return put(h.epoch, read_epoch(r));
    if (name == "promised") return put(h.promised, read_epoch(r));
    if (name == "stamp") return put(h.stamp, read_stamp(r));
    if (name == "base") return put(h.base, read_optional_stamp(r));
    if (name == "accepted") return put(h.accepted, read_optional_stamp(r));
    if (name == "replica") return put(h.replica, r.node());
    if (name == "node") return put(h.node, r.node());
    if (name == "pages") return put(h.pages, read_pages(r));
    if (name == "names") return put(h.names, read_names(r));
    if (name == "dropped") return put(h.dropped, read_names(r));
    if (name == "sizes") return put(h.sizes, read_sizes(r));
    if (name == "ranges") return put(h.ranges, read_ranges(r));
    if (name == "keys") {
        // Key texts in TookKeys; copies of key states everywhere else.
        if (kind == "TookKeys") return put(h.key_names, read_names(r));
        return put(h.keys, read_copies(r));
    }
    if (name == "transfer") return put(h.transfer, r.unsigned_());
    if (name == "stream") return put(h.stream, r.unsigned_());
    if (name == "part") return put(h.part, read_part(r));
    if (name == "final") return put(h.final, r.boolean());
    if (name == "receiving") return put(h.receiving, r.boolean());
    return r.skip();
}

template <class T>
Result<T> need(std::optional<T>& v) {
    if (!v) return std::unexpected(Malformed::end());
    return std::move(*v);
}

Result<Message> build(std::string_view kind, Fields& h) {
    if (kind == "Prepare") {
        TAVOX_TRY(epoch, need(h.epoch));
        return Message{Request{Prepare{std::move(h.actor), std::move(h.key), std::move(*epoch)}}};
    }
    if (kind == "Accept") {
        TAVOX_TRY(stamp, need(h.stamp));
        return Message{Request{Accept{std::move(h.actor), std::move(h.key), std::move(*stamp), std::move(h.base),
                                      h.part, h.final, std::move(h.pages), std::move(h.dropped)}}};
    }
    if (kind == "FetchPages") {
        TAVOX_TRY(epoch, need(h.epoch));
        return Message{Request{FetchPages{std::move(h.actor), std::move(h.key), std::move(*epoch),
                                          std::move(h.names), h.part}}};
    }
    if (kind == "Bury") {
        TAVOX_TRY(stamp, need(h.stamp));
        TAVOX_TRY(node, need(h.node));
        return Message{Request{Bury{std::move(h.actor), std::move(h.key), std::move(*stamp), std::move(*node)}}};
    }
    if (kind == "Promise") {
        TAVOX_TRY(epoch, need(h.epoch));
        TAVOX_TRY(replica, need(h.replica));
        return Message{Reply{Promise{std::move(h.actor), std::move(h.key), std::move(*epoch), std::move(*replica),
                                     std::move(h.accepted), std::move(h.sizes), std::move(h.pages), h.receiving}}};
    }
    if (kind == "Rejected") {
        TAVOX_TRY(replica, need(h.replica));
        TAVOX_TRY(promised, need(h.promised));
        return Message{Reply{Rejected{std::move(h.actor), std::move(h.key), std::move(*replica), std::move(*promised)}}};
    }
    if (kind == "Pages") {
        TAVOX_TRY(epoch, need(h.epoch));
        return Message{Reply{messages::Pages{std::move(h.actor), std::move(h.key), std::move(*epoch),
                                             std::move(h.accepted), h.part, h.final, std::move(h.pages)}}};
    }
    if (kind == "Accepted") {
        TAVOX_TRY(stamp, need(h.stamp));
        TAVOX_TRY(replica, need(h.replica));
        return Message{
            Reply{Accepted{std::move(h.actor), std::move(h.key), std::move(*stamp), std::move(*replica), h.receiving}}};
    }
    if (kind == "NeedFull") {
        TAVOX_TRY(stamp, need(h.stamp));
        TAVOX_TRY(replica, need(h.replica));
        return Message{Reply{NeedFull{std::move(h.actor), std::move(h.key), std::move(*stamp), std::move(*replica)}}};
    }
    if (kind == "Buried") {
        TAVOX_TRY(stamp, need(h.stamp));
        TAVOX_TRY(replica, need(h.replica));
        return Message{
            Reply{Buried{std::move(h.actor), std::move(h.key), std::move(*stamp), std::move(*replica), h.receiving}}};
    }
    if (kind == "PullRange") {
        TAVOX_TRY(node, need(h.node));
        return Message{Pull{PullRange{std::move(h.actor), std::move(*node), h.transfer, std::move(h.ranges)}}};
    }
    if (kind == "RangeKeys") {
        TAVOX_TRY(replica, need(h.replica));
        return Message{Pull{RangeKeys{std::move(h.actor), std::move(*replica), h.transfer, h.stream, h.part, h.final,
                                      h.receiving, std::move(h.keys)}}};
    }
    if (kind == "HandKeys") {
        TAVOX_TRY(node, need(h.node));
        return Message{
            Pull{HandKeys{std::move(h.actor), std::move(*node), h.stream, h.part, h.final, std::move(h.keys)}}};
    }
    if (kind == "TookKeys") {
        TAVOX_TRY(replica, need(h.replica));
        return Message{Pull{TookKeys{std::move(h.actor), std::move(*replica), std::move(h.key_names)}}};
    }
    return std::unexpected(Malformed::shape("a replication message", "an unknown kind"));
}

}  // namespace

std::string_view kind_of(const Message& message) {
    return std::visit(
        Overload{
            [](const Request& m) { return messages::kind_of(m); },
            [](const Reply& m) { return messages::kind_of(m); },
            [](const Pull& m) { return handoff::kind_of(m); },
        },
        message);
}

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
        out.insert_or_assign(std::move(*name), std::move(*bytes));
    }
    return out;
}

Result<Names> read_names(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    Names out;
    out.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(name, r.text());
        out.push_back(std::move(*name));
    }
    return out;
}

Bytes encode(const Message& message) {
    Bytes out;
    Writer w(out);
    std::visit(Overload{
                   [&](const Request& m) { write_request(w, m); },
                   [&](const Reply& m) { write_reply(w, m); },
                   [&](const Pull& m) { write_pull(w, m); },
               },
               message);
    return out;
}

Result<Message> decode(ByteView payload) {
    Reading r(payload);
    TAVOX_TRY(head, r.tagged());
    const auto& [kind, count] = *head;
    Fields h;
    for (std::uint32_t i = 0; i < count; ++i) {
        TAVOX_TRY(name, r.read_str());
        TAVOX_TRY(v, read_field(r, kind, *name, h));
    }
    return build(kind, h);
}

}  // namespace tavox::node::replication::wire
