#include "collections/table.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <tavox/core/placement.hpp>
#include <tavox/core/wire.hpp>

#include "collections/fields.hpp"

namespace tavox::py::collections::table {

using fields::Reading;
using fields::Took;

namespace {

constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();

std::int64_t saturated(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? top : std::numeric_limits<std::int64_t>::min();
    return out;
}

// An array of [bin key, [bin value, ...]] pairs.
std::optional<std::vector<Entry>> entries_of(Reading& r) {
    auto n = r.read_array_len();
    if (!n) return std::nullopt;
    std::vector<Entry> out;
    out.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto pair = r.read_array_len();
        if (!pair || *pair != 2) return std::nullopt;
        auto key = r.read_bin();
        if (!key) return std::nullopt;
        auto m = r.read_array_len();
        if (!m) return std::nullopt;
        std::vector<ByteView> values;
        values.reserve(*m);
        for (std::uint32_t j = 0; j < *m; ++j) {
            auto v = r.read_bin();
            if (!v) return std::nullopt;
            values.push_back(*v);
        }
        out.emplace_back(*key, std::move(values));
    }
    return out;
}

void write_entries(core::wire::Writer& w, const std::vector<Entry>& entries) {
    w.array(entries.size());
    for (const auto& [key, values] : entries) {
        w.array(2);
        w.bin(key);
        w.array(values.size());
        for (const auto& v : values) w.bin(v);
    }
}

// The fields of a table message, for both types.
struct Held {
    std::optional<std::int64_t> seen, generation, position, modulus, id, version;
    std::optional<Target> split, into;
    std::optional<ByteView> key, value;
    std::optional<std::vector<Entry>> entries;
};

std::optional<fields::Head> read(ByteView message, Held& h) {
    return fields::read(message, [&](std::string_view key, Reading& r) {
        if (key == "seen") return fields::took(fields::integer(r, h.seen));
        if (key == "split") return fields::took(fields::target(r, h.split));
        if (key == "into") return fields::took(fields::target(r, h.into));
        if (key == "key") return fields::took(fields::bin(r, h.key));
        if (key == "value") return fields::took(fields::maybe_bin(r, h.value));
        if (key == "generation") return fields::took(fields::integer(r, h.generation));
        if (key == "position") return fields::took(fields::integer(r, h.position));
        if (key == "modulus") return fields::took(fields::integer(r, h.modulus));
        if (key == "id") return fields::took(fields::integer(r, h.id));
        if (key == "version") return fields::took(fields::integer(r, h.version));
        if (key == "entries") {
            h.entries = entries_of(r);
            return fields::took(h.entries.has_value());
        }
        return Took::Skip;
    });
}

std::int64_t values_in(const std::vector<Entry>& entries) {
    std::int64_t n = 0;
    for (const auto& e : entries) n += std::int64_t(e.second.size());
    return n;
}

}  // namespace

bool hashes(ByteView key, std::int64_t modulus, std::int64_t id) {
    auto h = std::int64_t(core::placement::digest(key) >> 32);
    if (modulus < 1) modulus = 1;
    return h % modulus == id;
}

std::int64_t listed_under(const std::vector<ByteView>& values) {
    std::int64_t best = 0;
    bool any = false;
    for (const auto& v : values) {
        Reading r(v);
        auto n = r.int_();
        if (!n || !r.at_end()) continue;
        best = any ? std::max(best, *n) : *n;
        any = true;
    }
    return best;
}

Bucket Bucket::of(const Fields& state) {
    Bucket b;
    if (auto bytes = fields::value_of(state, "entries")) {
        Reading r(*bytes);
        if (auto e = entries_of(r); e && r.at_end()) b.entries = std::move(*e);
    }
    b.modulus = std::max<std::int64_t>(fields::integer_in(state, "modulus", 1), 1);
    b.id = fields::integer_in(state, "id", 0);
    b.version = fields::integer_in(state, "version", 0);
    return b;
}

Fields Bucket::pages() const {
    Fields out;
    core::wire::Writer w(out["entries"]);
    write_entries(w, entries);
    out["id"] = number(id);
    out["modulus"] = number(modulus);
    out["version"] = number(version);
    return out;
}

bool Bucket::holds(ByteView key) const { return hashes(key, modulus, id); }

ByteView Bucket::keep(ByteView bytes) {
    owned.emplace_back(bytes.begin(), bytes.end());
    return owned.back();
}

std::pair<std::vector<Entry>, std::vector<Entry>> Bucket::parted(std::int64_t m) const {
    std::pair<std::vector<Entry>, std::vector<Entry>> out;
    for (const auto& e : entries) (hashes(e.first, m, id) ? out.first : out.second).push_back(e);
    return out;
}

Fields Table::initial() const { return Fields{{"segments", number(1)}}; }

std::optional<Turn> Table::turn(const Fields& state, const Input& input, double) const {
    auto message = input.message();
    if (!message) return std::nullopt;
    Held h;
    auto head = read(*message, h);
    if (!head || !head->reply_to) return std::nullopt;
    std::int64_t count = std::max<std::int64_t>(fields::integer_in(state, "segments", 1), 1);
    Turn t;
    const auto& op = head->operation;
    if (op == "Segments") {
        t.replies.emplace_back(*head->reply_to, number(count));
        return t;
    }
    if (op != "Grow") return std::nullopt;
    if (!h.seen || !h.split || !h.into) return std::nullopt;
    int w = std::bit_width(std::uint64_t(count)) - 1;
    if (w > 31 || *h.seen != count) {
        t.replies.emplace_back(*head->reply_to, number(count));
        return t;
    }
    if (std::holds_alternative<Input::Message>(input.kind)) {
        // The segment splits first; the count rises once it has.
        t.asking = Asking{*h.split, [into = *h.into, modulus = std::int64_t(2) << w](const Target& reply) {
                              Bytes out;
                              core::wire::Writer m(out);
                              m.tagged("table_segment.Split", 3);
                              m.str("reply_to");
                              m.target(reply);
                              m.str("into");
                              m.target(into);
                              m.str("modulus");
                              m.int_(modulus);
                              return out;
                          }};
        return t;
    }
    t.state = Fields{{"segments", number(count + 1)}};
    t.replies.emplace_back(*head->reply_to, number(count + 1));
    return t;
}

Fields Segment::initial() const { return Bucket{}.pages(); }

std::optional<Turn> Segment::turn(const Fields& state, const Input& input, double) const {
    auto message = input.message();
    if (!message) return std::nullopt;
    Held h;
    auto head = read(*message, h);
    if (!head || !head->reply_to) return std::nullopt;
    const Target& reply_to = *head->reply_to;
    const auto& op = head->operation;
    Bucket b = Bucket::of(state);
    Turn t;
    bool changed = false;
    auto answer = [&](Bytes value) { t.replies.emplace_back(reply_to, std::move(value)); };

    if (op == "Split") {
        if (!h.into || !h.modulus) return std::nullopt;
        std::int64_t m = *h.modulus;
        if (b.modulus >= m) {
            answer(nil());
            return t;
        }
        auto [stay, move] = b.parted(m);
        if (std::holds_alternative<Input::Message>(input.kind)) {
            // The moving entries are written now: they are views of this state.
            Bytes moved;
            core::wire::Writer e(moved);
            write_entries(e, move);
            t.asking = Asking{*h.into, [moved = std::move(moved), m, id = saturated(b.id, m >> 1),
                                        version = b.version](const Target& reply) {
                                  Bytes out;
                                  core::wire::Writer w(out);
                                  w.tagged("table_segment.Adopt", 5);
                                  w.str("reply_to");
                                  w.target(reply);
                                  w.str("entries");
                                  out.insert(out.end(), moved.begin(), moved.end());
                                  w.str("modulus");
                                  w.int_(m);
                                  w.str("id");
                                  w.int_(id);
                                  w.str("version");
                                  w.int_(version);
                                  return out;
                              }};
            return t;
        }
        b.entries = std::move(stay);
        b.modulus = m;
        changed = true;
        answer(nil());
    } else if (op == "Adopt") {
        if (!h.entries || !h.modulus || !h.id || !h.version) return std::nullopt;
        if (std::pair(b.modulus, b.version) < std::pair(*h.modulus, *h.version)) {
            b.entries = std::move(*h.entries);  // views of the message, written out below
            b.modulus = *h.modulus;
            b.id = *h.id;
            b.version = *h.version;
            t.state = b.pages();
        }
        answer(nil());
        return t;
    } else if (h.key && !b.holds(*h.key)) {
        // A key of another segment: the sender's routing is stale.
        answer(nil());
        return t;
    } else {
        auto entry = [&]() {
            return std::ranges::find_if(b.entries, [&](const Entry& e) { return std::ranges::equal(e.first, *h.key); });
        };
        auto found_or_added = [&]() {
            auto at = entry();
            if (at != b.entries.end()) return at;
            b.entries.emplace_back(b.keep(*h.key), std::vector<ByteView>{});
            return b.entries.end() - 1;
        };
        auto crowded = [&]() { return b.entries.size() > crowded_above; };
        bool keyed = op == "Get" || op == "Add" || op == "Remove" || op == "List" || op == "Unlist";
        bool whole = op == "Size" || op == "Scan" || op == "Clear";
        if (keyed ? !h.key : !whole || h.key) return std::nullopt;
        if (op == "Get") {
            auto at = entry();
            Bytes out;
            core::wire::Writer w(out);
            if (at == b.entries.end()) {
                w.array(0);
            } else {
                w.array(at->second.size());
                for (const auto& v : at->second) w.bin(v);
            }
            answer(std::move(out));
        } else if (op == "Add") {
            if (!h.value) return std::nullopt;
            auto at = found_or_added();
            auto& values = at->second;
            bool added = std::ranges::none_of(values, [&](ByteView v) { return std::ranges::equal(v, *h.value); });
            if (added) {
                values.push_back(b.keep(*h.value));
                changed = true;
            }
            answer(pair(truth(added), truth(crowded())));
        } else if (op == "Remove") {
            auto at = entry();
            std::int64_t removed = 0;
            if (at != b.entries.end()) {
                if (!h.value) {
                    removed = std::int64_t(at->second.size());
                    b.entries.erase(at);
                    changed = true;
                } else {
                    removed = std::int64_t(
                        std::erase_if(at->second, [&](ByteView v) { return std::ranges::equal(v, *h.value); }));
                    bool gone = at->second.empty();
                    if (gone) b.entries.erase(at);
                    changed = removed > 0 || gone;
                }
            }
            answer(number(removed));
        } else if (op == "List") {
            if (!h.generation) return std::nullopt;
            auto at = found_or_added();
            bool listed = at->second.empty() || listed_under(at->second) <= *h.generation;
            if (listed) {
                Bytes single = number(*h.generation);
                bool same = at->second.size() == 1 && std::ranges::equal(at->second[0], single);
                if (!same) {
                    at->second = {b.keep(single)};
                    changed = true;
                }
            }
            answer(pair(truth(listed), truth(crowded())));
        } else if (op == "Unlist") {
            if (!h.generation) return std::nullopt;
            auto at = std::ranges::find_if(b.entries, [&](const Entry& e) {
                return std::ranges::equal(e.first, *h.key) && listed_under(e.second) <= *h.generation;
            });
            bool found = at != b.entries.end();
            if (found) {
                b.entries.erase(at);
                changed = true;
            }
            answer(truth(found));
        } else if (op == "Size") {
            answer(pair(number(b.modulus), number(values_in(b.entries))));
        } else if (op == "Scan") {
            if (!h.position) return std::nullopt;
            if (*h.position % b.modulus == b.id) {
                Bytes out;
                core::wire::Writer w(out);
                w.array(2);
                w.int_(b.modulus);
                write_entries(w, b.entries);
                answer(std::move(out));
            } else {
                answer(nil());
            }
        } else {  // Clear
            std::int64_t removed = values_in(b.entries);
            changed = !b.entries.empty();
            b.entries.clear();
            answer(pair(number(b.modulus), number(removed)));
        }
    }
    if (changed) {
        b.version = saturated(b.version, 1);
        t.state = b.pages();
    }
    return t;
}

}  // namespace tavox::py::collections::table
