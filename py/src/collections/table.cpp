/*
 * Implements a growing hash table with two kinds of state: a coordinator that holds the number of
 * segments, and segments that hold the keys hashing to their id under their modulus. A turn
 * decodes the message into Held, finds the operation by name and lets it fill in a Turn through
 * Step. Growth runs through Grow, Split and Adopt. The first two take two turns for one message:
 * the first asks the next party, and the second, once that is answered, changes the state. Bucket
 * works on views, so the stored fields and the message must stay alive until pages has written it
 * out.
 */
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

// Adds without wrapping. A sum overflows only when both terms have the same sign, so the sign of b
// tells which limit was passed.
std::int64_t saturated(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? top : std::numeric_limits<std::int64_t>::min();
    return out;
}

// An array of [bin key, [bin value, ...]] pairs.
std::optional<std::vector<Entry>> entries_of(Reading& r) {
    // Keys and values are views into the reader's bytes and must not outlive them. One malformed
    // pair yields none for the whole array, not the entries before it.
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

// Writes the form that entries_of reads. Stored segments and Adopt messages both use it, so the
// two functions must change together.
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

// Checks the form of the fields only; whether one had to be present is left to the operations and
// to turn. The views put in h point into message.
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
    // The upper 32 bits of the digest are never negative as an int64, so the remainder lies
    // between 0 and modulus - 1. A hash of 13 belongs to id 1 under modulus 4 and to id 5 under
    // modulus 8.
    auto h = std::int64_t(core::placement::digest(key) >> 32);
    if (modulus < 1) modulus = 1;
    return h % modulus == id;
}

std::int64_t listed_under(const std::vector<ByteView>& values) {
    std::int64_t best = 0;
    // Lets the first integer replace the initial 0 even when it is negative: -5 and -3 give -3,
    // not 0.
    bool any = false;
    for (const auto& v : values) {
        Reading r(v);
        auto n = r.int_();
        // Bytes left over after an integer mean that the value is not a listing.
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
        // The entries are taken only when the field decodes to its last byte; otherwise the bucket
        // has none.
        if (auto e = entries_of(r); e && r.at_end()) b.entries = std::move(*e);
    }
    // At least 1, because scan takes a remainder by the modulus without checking it.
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
    // Appending to a deque leaves its elements where they are, so views returned earlier stay
    // valid.
    owned.emplace_back(bytes.begin(), bytes.end());
    return owned.back();
}

std::pair<std::vector<Entry>, std::vector<Entry>> Bucket::parted(std::int64_t m) const {
    std::pair<std::vector<Entry>, std::vector<Entry>> out;
    // Tests the present id under the new modulus: id 1 going from modulus 4 to 8 keeps hashes 1, 9
    // and 17 and gives up 5, 13 and 21.
    for (const auto& e : entries) (hashes(e.first, m, id) ? out.first : out.second).push_back(e);
    return out;
}

namespace {

// What an operation of a table or a segment works on: the message's fields
// and its input, and the turn it fills in. False refuses the message.
struct Step {
    // These refer to locals of the running turn, so a Step must not outlive it. The functions
    // stored in Asking therefore capture copies.
    const Held& h;
    const Input& input;
    const Target& reply_to;
    Turn& turn;

    void answer(Bytes value) { turn.replies.emplace_back(reply_to, std::move(value)); }
    // The request the message's own turn made was answered: this is its second turn.
    bool answered() const { return std::holds_alternative<Input::Answered>(input.kind); }
};

// --- The coordinator ---

struct CoordinatorStep : Step {
    std::int64_t segments;
};

bool segments(CoordinatorStep& c) {
    c.answer(number(c.segments));
    return true;
}

// The segment splits first; the count rises once it has.
bool grow(CoordinatorStep& c) {
    const Held& h = c.h;
    if (!h.seen || !h.split || !h.into) return false;
    // The number of whole doublings so far: 5 segments give bit width 3 and w = 2, so the segment
    // being split goes to modulus 2 << 2 = 8.
    int w = std::bit_width(std::uint64_t(c.segments)) - 1;
    // Checked on both turns: a Grow based on an outdated count changes nothing and learns the
    // present one. The hash has 32 bits, so beyond 2^32 segments a further one would receive no
    // keys.
    if (w > 31 || *h.seen != c.segments) {
        c.answer(number(c.segments));
    } else if (!c.answered()) {
        // The first turn sends no reply and leaves the count alone. Both targets come from the
        // message; the coordinator works out only the modulus.
        c.turn.asking = Asking{*h.split, [into = *h.into, modulus = std::int64_t(2) << w](const Target& reply) {
                                   return request("table_segment.Split", 2, reply, [&](core::wire::Writer& m) {
                                       m.str("into");
                                       m.target(into);
                                       m.str("modulus");
                                       m.int_(modulus);
                                   });
                               }};
    } else {
        c.turn.state = Fields{{"segments", number(c.segments + 1)}};
        c.answer(number(c.segments + 1));
    }
    return true;
}

constexpr fields::Operation<CoordinatorStep, bool> table_operations[] = {{"Segments", segments}, {"Grow", grow}};

// --- A segment ---

struct SegmentStep : Step {
    Bucket& b;
    bool changed = false;  // the bucket differs from the state: written with its version raised

    // The entry of the message's key, or the end.
    std::vector<Entry>::iterator entry() {
        // Reads h.key unchecked, so this and found_or_added are only for operations listed with
        // Key::required.
        return std::ranges::find_if(b.entries, [&](const Entry& e) { return std::ranges::equal(e.first, *h.key); });
    }
    // The entry of the message's key, appended with no values when absent.
    std::vector<Entry>::iterator found_or_added() {
        auto at = entry();
        if (at != b.entries.end()) return at;
        // The key is copied because it is a view of the message. The iterator is taken after the
        // append, which may move the entries.
        b.entries.emplace_back(b.keep(*h.key), std::vector<ByteView>{});
        return b.entries.end() - 1;
    }
    // Counts keys, not values: 512 keys are not yet crowded, 513 are.
    bool crowded() const { return b.entries.size() > crowded_above; }  // after the operation
};

bool get(SegmentStep& s) {
    auto at = s.entry();
    Bytes out;
    core::wire::Writer w(out);
    // An absent key answers an empty array, which keeps it apart from the nil given for a key of
    // another segment.
    if (at == s.b.entries.end()) {
        w.array(0);
    } else {
        w.array(at->second.size());
        for (const auto& v : at->second) w.bin(v);
    }
    s.answer(std::move(out));
    return true;
}

bool add(SegmentStep& s) {
    if (!s.h.value) return false;
    auto& values = s.found_or_added()->second;
    // A key just appended has no values, so this is true for it: the value goes in, changed is
    // set, and no entry is left empty.
    bool added = std::ranges::none_of(values, [&](ByteView v) { return std::ranges::equal(v, *s.h.value); });
    if (added) {
        values.push_back(s.b.keep(*s.h.value));
        s.changed = true;
    }
    s.answer(pair(truth(added), truth(s.crowded())));
    return true;
}

// Without "value" the whole key; with it, every value equal to it, and the
// key once no value is left.
bool remove(SegmentStep& s) {
    auto at = s.entry();
    std::int64_t removed = 0;
    if (at != s.b.entries.end()) {
        if (!s.h.value) {
            removed = std::int64_t(at->second.size());
            s.b.entries.erase(at);
            s.changed = true;
        } else {
            removed =
                std::int64_t(std::erase_if(at->second, [&](ByteView v) { return std::ranges::equal(v, *s.h.value); }));
            bool gone = at->second.empty();
            if (gone) s.b.entries.erase(at);
            // An entry that had no values to begin with is dropped although nothing matched, and
            // that has to be saved as well.
            s.changed = removed > 0 || gone;
        }
    }
    s.answer(number(removed));
    return true;
}

// The key is listed under "generation" unless it holds values or a later
// listing.
bool list(SegmentStep& s) {
    if (!s.h.generation) return false;
    auto at = s.found_or_added();
    // An equal or later generation wins: 5 replaces a listing under 3 but leaves one under 7
    // alone.
    bool listed = at->second.empty() || listed_under(at->second) <= *s.h.generation;
    if (listed) {
        Bytes single = number(*s.h.generation);
        // Listing again under the same generation answers true without a write, so the version
        // does not rise.
        bool same = at->second.size() == 1 && std::ranges::equal(at->second[0], single);
        if (!same) {
            // single ends with this block, while the view must last until pages runs; hence the
            // copy in the bucket.
            at->second = {s.b.keep(single)};
            s.changed = true;
        }
    }
    s.answer(pair(truth(listed), truth(s.crowded())));
    return true;
}

bool unlist(SegmentStep& s) {
    if (!s.h.generation) return false;
    // Unlist with 5 removes a key listed under 3 or 5 but not under 7, so a late message cannot
    // undo a newer listing.
    auto at = std::ranges::find_if(s.b.entries, [&](const Entry& e) {
        return std::ranges::equal(e.first, *s.h.key) && listed_under(e.second) <= *s.h.generation;
    });
    bool found = at != s.b.entries.end();
    if (found) {
        s.b.entries.erase(at);
        s.changed = true;
    }
    s.answer(truth(found));
    return true;
}

bool size(SegmentStep& s) {
    s.answer(pair(number(s.b.modulus), number(values_in(s.b.entries))));
    return true;
}

// The whole segment at once, to the position that names it.
bool scan(SegmentStep& s) {
    if (!s.h.position) return false;
    // A segment with modulus 4 and id 1 answers positions 1 and 5, while 6 gets nil. The modulus
    // in the reply tells the caller which positions the entries cover.
    if (*s.h.position % s.b.modulus != s.b.id) {
        s.answer(nil());
        return true;
    }
    Bytes out;
    core::wire::Writer w(out);
    w.array(2);
    w.int_(s.b.modulus);
    write_entries(w, s.b.entries);
    s.answer(std::move(out));
    return true;
}

bool clear(SegmentStep& s) {
    std::int64_t removed = values_in(s.b.entries);
    // Has to be read before the entries are cleared. A segment that was already empty is not
    // written and keeps its version.
    s.changed = !s.b.entries.empty();
    s.b.entries.clear();
    s.answer(pair(number(s.b.modulus), number(removed)));
    return true;
}

// The keys that belong to the new segment move there first ("into", which
// adopts them); once it has, they leave this one, and the modulus rises.
bool split(SegmentStep& s) {
    if (!s.h.into || !s.h.modulus) return false;
    std::int64_t m = *s.h.modulus;
    Bucket& b = s.b;
    // The segment has already split this far, so a repeated request is answered as done and moves
    // nothing.
    if (b.modulus >= m) {
        s.answer(nil());
        return true;
    }
    auto [stay, move] = b.parted(m);
    // The new segment has answered the Adopt, and only now may the moved keys go. The parting was
    // worked out afresh from this turn's state.
    if (s.answered()) {
        b.entries = std::move(stay);
        b.modulus = m;
        s.changed = true;
        s.answer(nil());
        return true;
    }
    // The moving entries are written now: they are views of this state.
    Bytes moved;
    core::wire::Writer e(moved);
    write_entries(e, move);
    // The new id is the old one plus half the new modulus: id 1 going to modulus 8 gives 1 + 4 =
    // 5. The version goes along for the comparison in adopt.
    s.turn.asking = Asking{*s.h.into, [moved = std::move(moved), m, id = saturated(b.id, m >> 1),
                                       version = b.version](const Target& reply) {
                               return request("table_segment.Adopt", 4, reply, [&](core::wire::Writer& w) {
                                   w.str("entries");
                                   // moved is already an encoded array, so its bytes are appended
                                   // as they are to form the value of "entries".
                                   w.out().insert(w.out().end(), moved.begin(), moved.end());
                                   w.str("modulus");
                                   w.int_(m);
                                   w.str("id");
                                   w.int_(id);
                                   w.str("version");
                                   w.int_(version);
                               });
                           }};
    return true;
}

// Keeps the adopted version as it is: only a greater (modulus, version) is taken.
bool adopt(SegmentStep& s) {
    const Held& h = s.h;
    if (!h.entries || !h.modulus || !h.id || !h.version) return false;
    Bucket& b = s.b;
    // Compares the modulus first, then the version. A fresh segment has (1, 0) and takes an Adopt
    // with (8, 3); when the same message comes again the pairs are equal, and it is only answered.
    if (std::pair(b.modulus, b.version) < std::pair(*h.modulus, *h.version)) {
        b.entries = std::move(*h.entries);  // views of the message, written out below
        b.modulus = *h.modulus;
        b.id = *h.id;
        b.version = *h.version;
        // Stored here and not through changed, which would make turn raise the version.
        s.turn.state = b.pages();
    }
    s.answer(nil());
    return true;
}

// What an operation asks of a message's "key". Before an operation that
// looks at keys runs (an unknown one too), a key that belongs to another
// segment is answered nil: the sender's routing is stale.
enum class Key {
    required,
    absent,  // a key of this segment refuses the message
    ignored,
};

struct SegmentOperation {
    std::string_view name;
    Key key;
    bool (*run)(SegmentStep&);
};

constexpr SegmentOperation segment_operations[] = {
    {"Get", Key::required, get},      {"Add", Key::required, add},   {"Remove", Key::required, remove},
    {"List", Key::required, list},    {"Unlist", Key::required, unlist},
    {"Size", Key::absent, size},      {"Scan", Key::absent, scan},   {"Clear", Key::absent, clear},
    {"Split", Key::ignored, split},   {"Adopt", Key::ignored, adopt},
};

}  // namespace

Fields Table::initial() const { return Fields{{"segments", number(1)}}; }

std::optional<Turn> Table::turn(const Fields& state, const Input& input, double) const {
    auto message = input.message();
    if (!message) return std::nullopt;
    Held h;
    auto head = read(*message, h);
    if (!head || !head->reply_to) return std::nullopt;
    auto op = fields::operation(table_operations, head->operation);
    if (!op) return std::nullopt;
    Turn t;
    // At least 1, so that the bit width in grow is at least 1 and w does not become negative.
    std::int64_t count = std::max<std::int64_t>(fields::integer_in(state, "segments", 1), 1);
    CoordinatorStep step{{h, input, *head->reply_to, t}, count};
    if (!op->run(step)) return std::nullopt;
    return t;
}

// A fresh segment has modulus 1 and id 0, and since every hash leaves 0 modulo 1 it holds every
// key until a split or an adoption narrows it.
Fields Segment::initial() const { return Bucket{}.pages(); }

std::optional<Turn> Segment::turn(const Fields& state, const Input& input, double) const {
    auto message = input.message();
    if (!message) return std::nullopt;
    Held h;
    auto head = read(*message, h);
    if (!head || !head->reply_to) return std::nullopt;
    auto op = fields::operation(segment_operations, head->operation);
    Bucket b = Bucket::of(state);
    Turn t;
    SegmentStep step{{h, input, *head->reply_to, t}, b};
    bool looks = !op || op->key != Key::ignored;
    if (looks && h.key && !b.holds(*h.key)) {
        step.answer(nil());
        return t;
    }
    if (!op || (op->key == Key::required && !h.key) || (op->key == Key::absent && h.key)) return std::nullopt;
    if (!op->run(step)) return std::nullopt;
    if (step.changed) {
        // Rises once per changing turn, however much changed. It stops at the greatest value,
        // since wrapping would break the order that adopt compares by.
        b.version = saturated(b.version, 1);
        t.state = b.pages();
    }
    return t;
}

}  // namespace tavox::py::collections::table
