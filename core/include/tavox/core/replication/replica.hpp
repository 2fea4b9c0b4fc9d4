// The replica side of the per-key quorum protocol: for every key this node
// keeps, the highest epoch promised, the accepted state and its stamp, and a
// write whose parts are still arriving.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavox/core/node.hpp"
#include "tavox/core/replication/messages.hpp"

namespace tavox::core::replication::replica {

using messages::Copy;
using messages::Epoch;
using messages::Names;
using messages::PageMap;
using messages::Reply;
using messages::Request;
using messages::Stamp;
using node::NodeId;

// A write whose parts are arriving.
struct Staged {
    Stamp stamp;
    std::uint32_t part = 0;  // the part expected next
    bool full = false;       // replaces the whole state (part 0 had no base)
    PageMap pages;
    Names dropped;

    // The state the final part of a changing write makes of `accepted`.
    PageMap applied_to(const PageMap& accepted) const;
};

struct Entry {
    std::optional<Epoch> promised;
    // The node `promised` names has let the key go under that epoch: its
    // activation ended, and another owner may take the key at once.
    bool released = false;
    std::optional<Stamp> accepted;
    PageMap pages;
    std::optional<Staged> staged;

    // Promises the key under `epoch`: a release of an earlier one no longer holds.
    void promise(const Epoch& epoch);
};

struct Tombstone {
    std::string actor, key;
    Stamp stamp;
    bool operator==(const Tombstone&) const = default;
};

struct Kept {
    std::string actor, key;
    bool deleted = false;
    bool operator==(const Kept&) const = default;
};

class Replica {
public:
    Replica(NodeId node, std::uint64_t budget) : node_(std::move(node)), budget_(budget) {}

    // One owner request, from the envelope's sender `from` (this node for a
    // request it sent itself). A request that does not come from the node it
    // names, or that carries a round or version at the top of its range, is
    // dropped. No reply: nothing is sent.
    std::optional<Reply> receive(const Request& request, bool receiving, const NodeId& from);

    // Takes over a whole key state that arrived by a handoff.
    void install(std::string_view actor, const Copy& copy);
    // The key's state cut into message-sized copies; empty without an entry.
    std::vector<Copy> copies(std::string_view actor, std::string_view key) const;
    std::vector<std::string> keys(std::string_view actor) const;
    std::vector<Kept> kept() const;
    bool marked(std::string_view actor, std::string_view key) const;
    std::optional<Stamp> deleted(std::string_view actor, std::string_view key) const;
    void purge(std::string_view actor, std::string_view key, const Stamp& stamp);
    void drop(std::string_view actor, std::string_view key);
    std::optional<Stamp> accepted(std::string_view actor, std::string_view key) const;
    std::optional<Epoch> promised(std::string_view actor, std::string_view key) const;
    const Entry* entry(std::string_view actor, std::string_view key) const;
    // The node the key is promised to let it go under `epoch`: true when that
    // is still the key's promise, now marked released.
    bool release(std::string_view actor, std::string_view key, const Epoch& epoch);

    // The tombstones taken since the last call, in the order taken.
    std::vector<Tombstone> tombstones() { return std::exchange(tombstones_, {}); }

    const NodeId& node() const { return node_; }
    std::uint64_t budget() const { return budget_; }

private:
    using Key = std::pair<std::string, std::string>;
    struct Hash {
        std::size_t operator()(const Key& k) const;
    };

    Entry& at(std::string_view actor, std::string_view key);
    const Entry* find(std::string_view actor, std::string_view key) const;
    // Whether `round` may be taken for a key: below `steep_from`, or at most
    // one above the highest round held for it.
    static bool climbs(const Entry* e, std::uint64_t round);
    void laid(std::string_view actor, std::string_view key, const Stamp& stamp, const PageMap& pages);
    // Remembers a purged deletion, within the graves' bound.
    void bury_deeper(Key key, const Stamp& stamp);

    std::optional<Reply> prepare(const messages::Prepare& m, bool receiving);
    std::optional<Reply> accept(const messages::Accept& m, bool receiving);
    std::optional<Reply> fetch(const messages::FetchPages& m);
    std::optional<Reply> bury(const messages::Bury& m, bool receiving);

    NodeId node_;
    std::uint64_t budget_;
    std::unordered_map<Key, Entry, Hash> entries_;
    std::vector<Tombstone> tombstones_;
    // By actor type, the highest promise of a key this replica forgot after
    // its deletion was buried: a new entry starts promised to it. A replica
    // that missed the burial (stalled through it) may still hold the
    // tombstone, at its round; writes made after the burial must come in
    // later rounds than it, or that tombstone would win over them.
    std::map<std::string, Epoch, std::less<>> floors_;
    // The deletions this replica buried, by key, oldest first in `grave_order_`:
    // a node that lost the key from its ring before the deletion reached it
    // may still hand its older copy over, later than any burial delay when a
    // cut kept it from this replica, and that copy must not bring the key
    // back. Their keys' text takes at most `budget_` bytes; the oldest go first.
    std::unordered_map<Key, Stamp, Hash> graves_;
    std::deque<std::pair<Key, Stamp>> grave_order_;
    std::uint64_t grave_bytes_ = 0;
};

// The copies of one handoff stream from one sender, being assembled.
struct Arriving {
    std::optional<std::uint64_t> stream;
    std::uint32_t next = 0;
    std::optional<Copy> partial;
    bool lost = false;

    // Takes one message's copies, installs every key whose copy is complete,
    // and gives those keys in the order installed.
    std::vector<std::string> take(std::string_view actor, std::uint64_t stream, std::uint32_t part,
                                  std::vector<Copy> copies, Replica& replica);
};

}  // namespace tavox::core::replication::replica
