// The states of the keys of a node without a cluster, kept in memory and
// flushed to the durable store by their owner. It issues the stamps of such a
// node: the epoch node has no address and a zero incarnation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavox/core/store.hpp"

namespace tavox::core::store {

// One key's record.
struct Entry {
    Pages pages;
    // 1 for a key created here, the stored round plus 1 for a restored one.
    std::uint64_t round = 1;
    // Writes in this round.
    std::uint64_t version = 0;
    // An activation holds the key.
    bool active = false;
    // The last write was a deletion.
    bool deleted = false;
    // A save is planned and not yet taken.
    bool unsaved = false;

    Stamp stamp() const;
    bool operator==(const Entry&) const = default;
};

struct Kept {
    std::string actor;
    std::string key;
    bool deleted = false;
    bool operator==(const Kept&) const = default;
};

// No lock of its own: its owner keeps it behind a mutex.
class LocalStore {
public:
    // The state an activation of the key starts from: the kept entry, else the
    // durable record, else the fresh pages; nothing when there is none to
    // start from. An answered key's entry holds that state and is active.
    std::optional<Held> restore(std::string_view actor, std::string_view key, std::optional<Stored> record,
                                std::optional<Pages> fresh);
    // A committed write or deletion; the stamp it is kept under.
    Stamp write(std::string_view actor, std::string_view key, Pages pages, bool active, bool deleted);
    // Plans a save of the key: true when none was planned before.
    bool unsaved(std::string_view actor, std::string_view key);
    // The state to save now, when a save was planned.
    std::optional<Stored> due(std::string_view actor, std::string_view key);
    // The durable store dropped the deletion at `stamp`: forget it, unless
    // the key was written since.
    void purge(std::string_view actor, std::string_view key, const Stamp& stamp);
    void delete_(std::string_view actor, std::string_view key);
    bool knows(std::string_view actor, std::string_view key) const;
    // Every entry, in no particular order.
    std::vector<Kept> kept() const;

    // The key's entry, if any.
    const Entry* find(std::string_view actor, std::string_view key) const;

private:
    using Key = std::pair<std::string, std::string>;
    using KeyView = std::pair<std::string_view, std::string_view>;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(KeyView k) const;
        std::size_t operator()(const Key& k) const { return (*this)(KeyView(k.first, k.second)); }
    };
    struct Equal {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return std::string_view(a.first) == std::string_view(b.first) &&
                   std::string_view(a.second) == std::string_view(b.second);
        }
    };

    Entry* lookup(std::string_view actor, std::string_view key);

    std::unordered_map<Key, Entry, Hash, Equal> entries_;
};

}  // namespace tavox::core::store
