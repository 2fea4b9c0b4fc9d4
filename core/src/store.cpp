/*
 * Keeps the pages of actors in memory under an actor and key pair, and converts them to and from
 * stored records. Each entry has a round and a version, which together form its stamp: restore
 * starts a later round than the record it loads, and write raises the version. A deletion stays as
 * a marked entry until purge is given its exact stamp, whereas delete_ drops an entry at once. In
 * a Stored, missing pages stand for a deletion.
 */
#include "tavox/core/store.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "tavox/core/hash.hpp"
#include "tavox/core/try.hpp"
#include "tavox/core/wire.hpp"

namespace tavox::core::store {

namespace {

void put_be64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = std::uint8_t(v);
        v >>= 8;
    }
}

std::uint64_t get_be64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

// One [name, bin] entry of the "pages" array.
Result<void> read_page(wire::Reading& r, Pages& pages) {
    TAVOX_TRY(n, r.read_array_len());
    // Every record this system writes holds exactly a name and its bytes;
    // another count would shift the values that follow it.
    if (*n != 2) return std::unexpected(Malformed::shape("an array of 2 items", "an array of another length"));
    TAVOX_TRY(name, r.text());
    TAVOX_TRY(bytes, r.bytes());
    pages.insert_or_assign(std::move(*name), std::move(*bytes));
    return {};
}

}  // namespace

// Lays a stamp out in 32 bytes: the round in 0 to 7, the node's incarnation in 8 to 23, the
// version in 24 to 31. Big-endian numbers make a bytewise comparison order by round first. The
// node's address is not written, so Stored::read cannot give it back.
Version version(const Stamp& stamp) {
    Version out{};
    put_be64(out.data(), stamp.epoch.round);
    std::copy(stamp.epoch.node.incarnation.begin(), stamp.epoch.node.incarnation.end(), out.begin() + 8);
    put_be64(out.data() + 24, stamp.version);
    return out;
}

Result<Stored> Stored::read(bytes::ByteView version, std::optional<bytes::ByteView> state) {
    // The fixed offsets below rely on this size.
    if (version.size() != 32) return std::unexpected(Malformed::end());
    Stored stored;
    stored.stamp.epoch.round = get_be64(version.data());
    std::copy(version.begin() + 8, version.begin() + 24, stored.stamp.epoch.node.incarnation.begin());
    stored.stamp.version = get_be64(version.data() + 24);
    // No state means a deletion: the stamp is kept and pages stays unset.
    if (!state) return stored;

    wire::Reading r(*state);
    TAVOX_TRY(head, r.tagged());
    if (head->first != "State") return std::unexpected(Malformed::shape("a State record", "another record"));
    // Lives outside the loop, so a record without a pages field yields an empty set of pages, not
    // a deletion. A page name that comes twice keeps its last bytes.
    Pages pages;
    for (std::uint32_t i = 0; i < head->second; ++i) {
        TAVOX_TRY(key, r.read_str());
        if (*key != "pages") {
            if (auto s = r.skip(); !s) return std::unexpected(s.error());
            continue;
        }
        TAVOX_TRY(n, r.read_array_len());
        for (std::uint32_t j = 0; j < *n; ++j) {
            if (auto p = read_page(r, pages); !p) return std::unexpected(p.error());
        }
    }
    stored.pages = std::move(pages);
    return stored;
}

std::optional<bytes::Bytes> Stored::state() const {
    if (!pages) return std::nullopt;
    bytes::Bytes out;
    wire::Writer w(out);
    w.tagged("State", 1);
    w.str("pages");
    w.array(pages->size());
    for (const auto& [name, bytes] : *pages) {
        w.array(2);
        w.str(name);
        w.bin(bytes);
    }
    return out;
}

namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// The epoch node of a node without a cluster.
const node::NodeId nobody{};

bool is_nobody(const node::NodeId& node) { return !node.address && node.incarnation == node::Incarnation{}; }

}  // namespace

Stamp Entry::stamp() const { return Stamp{{round, nobody}, version}; }

// Hashes views of both strings, so a stored Key and a KeyView with the same text land in the same
// bucket and a lookup need not build strings.
std::size_t LocalStore::Hash::operator()(KeyView k) const {
    std::size_t a = std::hash<std::string_view>{}(k.first);
    std::size_t b = std::hash<std::string_view>{}(k.second);
    return hash::combine(a, b);
}

Entry* LocalStore::lookup(std::string_view actor, std::string_view key) {
    auto it = entries_.find(KeyView(actor, key));
    return it == entries_.end() ? nullptr : &it->second;
}

const Entry* LocalStore::find(std::string_view actor, std::string_view key) const {
    auto it = entries_.find(KeyView(actor, key));
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<Held> LocalStore::restore(std::string_view actor, std::string_view key, std::optional<Stored> record,
                                        std::optional<Pages> fresh) {
    // An entry in memory wins over the record passed in, which is then ignored.
    if (Entry* e = lookup(actor, key)) {
        bool created = false;
        if (e->deleted) {
            // Without fresh pages a deleted entry stays as it is, and the caller gets nothing.
            if (!fresh) return std::nullopt;
            e->pages = std::move(*fresh);
            e->deleted = false;
            // The revived pages are a new state: kept under the deletion's
            // version, a save would be taken for the deletion and its drop
            // would forget them.
            if (e->version < most) ++e->version;
            created = true;
        }
        e->active = true;
        return Held{e->pages, 0, created};
    }

    Entry e;
    bool created;
    // A record without pages is a deletion: only fresh pages can bring the key back, but the
    // record's stamp still counts below.
    if (record && record->pages) {
        e.pages = std::move(*record->pages);
        created = false;
    } else if (fresh) {
        e.pages = std::move(*fresh);
        created = true;
    } else {
        return std::nullopt;
    }
    if (record) {
        // The stored round comes from outside: the next one must be later,
        // never wrap to 0. At the last round the writes go on after the
        // stored version instead.
        if (record->stamp.epoch.round < most) {
            // A record of round 4 gives round 5, so whatever is written from here on is later than
            // the record, even though its version is not carried over.
            e.round = record->stamp.epoch.round + 1;
        } else {
            e.round = most;
            e.version = record->stamp.version;
        }
    }
    e.active = true;
    // Built before the entry is moved into the map, since e.pages is no longer usable after that.
    Held held{e.pages, 0, created};
    entries_.emplace(Key(actor, key), std::move(e));
    return held;
}

// Replaces the pages and both flags, creating the entry if needed, and returns the stamp of this
// write. A deletion goes through here too, with deleted set, and gets a version of its own.
Stamp LocalStore::write(std::string_view actor, std::string_view key, Pages pages, bool active, bool deleted) {
    Entry* e = lookup(actor, key);
    if (!e) e = &entries_.emplace(Key(actor, key), Entry{}).first->second;
    e->pages = std::move(pages);
    e->active = active;
    e->deleted = deleted;
    // Saturates: a restored version may already be the last one.
    if (e->version < most) ++e->version;
    return e->stamp();
}

std::optional<Stored> LocalStore::stored(std::string_view actor, std::string_view key) const {
    const Entry* e = find(actor, key);
    if (!e) return std::nullopt;
    Stored out;
    out.stamp = e->stamp();
    // Leaving pages unset is what makes state return nothing for a deleted entry.
    if (!e->deleted) out.pages = e->pages;
    return out;
}

void LocalStore::purge(std::string_view actor, std::string_view key, const Stamp& stamp) {
    auto it = entries_.find(KeyView(actor, key));
    if (it == entries_.end()) return;
    const Entry& e = it->second;
    // The stamp must match the entry exactly. If the key was revived or written again in the
    // meantime, the flag or the version differs and the entry stays. The node must be the empty
    // one because Entry::stamp puts no other there.
    if (e.deleted && e.version == stamp.version && e.round == stamp.epoch.round && is_nobody(stamp.epoch.node)) {
        entries_.erase(it);
    }
}

void LocalStore::delete_(std::string_view actor, std::string_view key) {
    auto it = entries_.find(KeyView(actor, key));
    if (it != entries_.end()) entries_.erase(it);
}

// A deleted entry still counts as known until it is purged.
bool LocalStore::knows(std::string_view actor, std::string_view key) const { return find(actor, key) != nullptr; }

std::vector<Kept> LocalStore::kept() const {
    std::vector<Kept> out;
    out.reserve(entries_.size());
    for (const auto& [k, e] : entries_) out.push_back(Kept{k.first, k.second, e.deleted});
    return out;
}

std::string unanswered(double seconds) {
    char text[400];
    // Fixed notation prints 2.5 as 2.5 and never uses an exponent. The buffer has room for the
    // longest double in that form, over 300 digits. to_chars writes no terminating zero, so the
    // string is built from the end pointer.
    auto [end, ec] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    std::string shown = ec == std::errc{} ? std::string(text, end) : std::string("an unknown number of");
    return "it did not answer within " + shown + " s";
}

std::string unanswered(std::chrono::nanoseconds limit) {
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit);
    // 1500000000 ns splits into 1 whole second and 500000000 ns, which add up to 1.5. Converting
    // the parts separately keeps the whole seconds exact.
    return unanswered(double(whole.count()) + double((limit - whole).count()) / 1e9);
}

}  // namespace tavox::core::store
