// When a durable type's state reaches the store: every write before it is
// confirmed, or the latest write of a key once the type's period has passed
// (the writes between merged into one save), with a failed save planned
// again and a deletion's record forgotten some time after it was kept. One
// policy for the node without a cluster and for the node task: it is told
// what happened and when, and answers with the saves, forgets and timers to
// carry out. It reads no clock and calls no store.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tavox/core/node.hpp"
#include "tavox/core/store.hpp"

namespace tavox::core::durability {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
using node::Entity;
using store::Stamp;
using store::Stored;

// `at` + `d`, stopping at the latest instant instead of wrapping (a period
// may be years long).
Instant later(Instant at, Duration d);

// The type's setting: every write is kept before it counts as confirmed, or
// the latest state once per period.
struct EveryWrite {
    bool operator==(const EveryWrite&) const = default;
};
using Setting = std::variant<EveryWrite, Duration>;

namespace effects {
// Keep the record in the store now.
struct Save {
    Entity key;
    Stored record;
    // The write's caller waits for the store's answer (every write).
    bool waited = false;
    // The type's period, planned again with when the save fails.
    std::optional<Duration> period;
    bool operator==(const Save&) const = default;
};
// Forget the deletion at `stamp` in the store.
struct Forget {
    Entity key;
    Stamp stamp;
    bool operator==(const Forget&) const = default;
};
// Call `fired` once `at` has come.
struct Arm {
    Instant at;
    bool operator==(const Arm&) const = default;
};
}  // namespace effects

using Effect = std::variant<effects::Save, effects::Forget, effects::Arm>;
using Effects = std::vector<Effect>;

// A key's save waiting for its period: the latest confirmed record.
struct Unsaved {
    Stored record;
    Instant due;
    Duration period{};
    bool operator==(const Unsaved&) const = default;
};

// A deletion whose record the store is to forget at `due`.
struct Forgetting {
    Stamp stamp;
    Instant due;
    bool operator==(const Forgetting&) const = default;
};

class Policy {
public:
    // `forget_after`: how long after a deletion was confirmed its record is
    // forgotten in the store; none where the caller forgets deletions itself
    // (the replicas bury them together).
    explicit Policy(std::optional<Duration> forget_after = std::nullopt) : forget_after_(forget_after) {}

    // A write of the key was confirmed (a record without pages: a
    // deletion). `ending`: the last write of its activation, kept at once.
    Effects confirmed(const Entity& key, Stored record, const Setting& setting, bool ending, Instant now);
    // The timers due by `now`: the saves and forgets they release.
    Effects fired(Instant now);
    // The store did not keep `save`. `held`: this node still holds the key;
    // a save of a period type is then planned again, merged with what waits.
    Effects refused(effects::Save save, bool held, Instant now);
    // The store did not forget `forget`: asked again after the same delay,
    // unless a later deletion of the key waits already.
    Effects unforgotten(effects::Forget forget, Instant now);
    // The key left this node (released, fenced or handed away): what waits
    // for its period is another owner's to keep.
    void released(const Entity& key);
    // Everything waiting for its period, to save now (the node is leaving).
    Effects leaving();

    // The earliest instant a timer waits for.
    std::optional<Instant> due();

    const Unsaved* unsaved(const Entity& key) const;
    const Forgetting* forgetting(const Entity& key) const;
    std::size_t waiting() const { return unsaved_.size() + forgetting_.size(); }

private:
    enum class Kind : bool { save, forget };
    // One entry of the timer heap; stale once its key's instant moved.
    struct Timer {
        Instant at;
        Entity key;
        Kind kind = Kind::save;
        bool operator>(const Timer& o) const { return at > o.at; }
    };

    void plan(const Entity& key, Stored record, Duration period, Instant now, Effects& out);
    void arm(Timer timer, Effects& out);
    bool live(const Timer& timer) const;

    std::optional<Duration> forget_after_;
    std::unordered_map<Entity, Unsaved> unsaved_;
    std::unordered_map<Entity, Forgetting> forgetting_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

}  // namespace tavox::core::durability
