/*
 * Keeps the pages of actor keys in memory, each with a round and a version that put later states
 * after earlier ones. A key enters through restore or a first write, and write moves its version
 * on. unsaved marks a state for saving, due hands that state out with its stamp and clears the
 * mark, and purge uses a stamp to forget a deletion. A deletion stays as a flagged entry until
 * purge or delete_ erases it, so lookups still find it.
 */
#include "tavox/core/store/local.hpp"

#include <limits>

namespace tavox::core::store {

namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// The epoch node of a node without a cluster.
const node::NodeId nobody{};

bool is_nobody(const node::NodeId& node) { return !node.address && node.incarnation == node::Incarnation{}; }

}  // namespace

Stamp Entry::stamp() const { return Stamp{{round, nobody}, version}; }

std::size_t LocalStore::Hash::operator()(KeyView k) const {
    std::size_t a = std::hash<std::string_view>{}(k.first);
    std::size_t b = std::hash<std::string_view>{}(k.second);
    // The shifts make the order of the halves count: a plain xor would give (x, y) and (y, x) the
    // same hash.
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

Entry* LocalStore::lookup(std::string_view actor, std::string_view key) {
    auto it = entries_.find(KeyView(actor, key));
    return it == entries_.end() ? nullptr : &it->second;
}

const Entry* LocalStore::find(std::string_view actor, std::string_view key) const {
    auto it = entries_.find(KeyView(actor, key));
    return it == entries_.end() ? nullptr : &it->second;
}

// An entry already held wins, and the record is then ignored. A held deletion comes back to life
// only with fresh pages.
std::optional<Held> LocalStore::restore(std::string_view actor, std::string_view key, std::optional<Stored> record,
                                        std::optional<Pages> fresh) {
    if (Entry* e = lookup(actor, key)) {
        bool created = false;
        if (e->deleted) {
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
            // A record of round 7 gives round 8. This holds for a record without pages too, so a
            // key created anew comes after its stored deletion.
            e.round = record->stamp.epoch.round + 1;
        } else {
            e.round = most;
            e.version = record->stamp.version;
        }
    }
    e.active = true;
    // Built before the move below, after which e's pages can no longer be relied on.
    Held held{e.pages, 0, created};
    entries_.emplace(Key(actor, key), std::move(e));
    return held;
}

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

// True only when this call set the mark; further calls return false until due clears it.
bool LocalStore::unsaved(std::string_view actor, std::string_view key) {
    Entry* e = lookup(actor, key);
    if (!e) return false;
    bool planned = !e->unsaved;
    e->unsaved = true;
    return planned;
}

// Stamp and pages are read at the time of this call, so several writes since the mark go out as
// one state. A deletion goes out without pages.
std::optional<Stored> LocalStore::due(std::string_view actor, std::string_view key) {
    Entry* e = lookup(actor, key);
    if (!e || !e->unsaved) return std::nullopt;
    e->unsaved = false;
    Stored out;
    out.stamp = e->stamp();
    if (!e->deleted) out.pages = e->pages;
    return out;
}

// The stamp must still match. A deletion saved at version 4 and then revived is at version 5, so a
// purge for version 4 leaves it alone.
void LocalStore::purge(std::string_view actor, std::string_view key, const Stamp& stamp) {
    auto it = entries_.find(KeyView(actor, key));
    if (it == entries_.end()) return;
    const Entry& e = it->second;
    if (e.deleted && e.version == stamp.version && e.round == stamp.epoch.round && is_nobody(stamp.epoch.node)) {
        entries_.erase(it);
    }
}

void LocalStore::delete_(std::string_view actor, std::string_view key) {
    auto it = entries_.find(KeyView(actor, key));
    if (it != entries_.end()) entries_.erase(it);
}

bool LocalStore::knows(std::string_view actor, std::string_view key) const { return find(actor, key) != nullptr; }

std::vector<Kept> LocalStore::kept() const {
    std::vector<Kept> out;
    out.reserve(entries_.size());
    for (const auto& [k, e] : entries_) out.push_back(Kept{k.first, k.second, e.deleted});
    return out;
}

}  // namespace tavox::core::store
