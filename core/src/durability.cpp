/*
 * Decides when a confirmed record is saved and when a deleted one is forgotten, and returns both
 * as effects for the caller to carry out. A write is saved at once or planned for later; each plan
 * has an entry in a map and a timer in a heap, and fired() turns due timers into effects.
 * Replacing or removing a map entry leaves its timer in the heap, so a timer counts only while the
 * map entry agrees with it. Effects that did not succeed come back through refused() and
 * unforgotten(), which plan them again.
 */
#include "tavox/core/durability.hpp"

#include <utility>

#include "tavox/core/broken.hpp"

namespace tavox::core::durability {

Instant later(Instant at, Duration d) {
    using Rep = Instant::duration::rep;
    const Rep base = at.time_since_epoch().count();
    const Rep step = std::chrono::duration_cast<Instant::duration>(d).count();
    Rep sum;
    // A sum overflows only when both parts have the same sign, so the sign of the step tells which
    // end of the range to stop at.
    if (__builtin_add_overflow(base, step, &sum)) return step > 0 ? Instant::max() : Instant::min();
    return Instant(Instant::duration(sum));
}

Effects Policy::confirmed(const Entity& key, Stored record, const Setting& setting, bool ending, Instant now) {
    Effects out;
    const bool deletion = !record.pages;
    // Copied now because the record is moved away before the deletion is handled below.
    const Stamp stamp = record.stamp;
    if (std::holds_alternative<EveryWrite>(setting)) {
        out.push_back(effects::Save{key, std::move(record), true, std::nullopt});
    } else {
        const Duration period = std::get<Duration>(setting);
        auto pending = unsaved_.find(key);
        if (ending || deletion) {
            // The last write of an activation and a deletion are kept at
            // once, in place of whatever was waiting.
            if (pending != unsaved_.end()) unsaved_.erase(pending);
            // The period travels with the save so that refused() can plan it again; a save under
            // EveryWrite carries none and is not planned again there.
            out.push_back(effects::Save{key, std::move(record), false, period});
        } else if (pending != unsaved_.end()) {
            // The due instant stays that of the first waiting write, so steady writing cannot put
            // the save off. With a period of 10, writes at 0, 4 and 9 give one save at 10 with the
            // record of 9.
            pending->second.record = std::move(record);
        } else {
            plan(key, std::move(record), period, now, out);
        }
    }
    if (deletion && forget_after_) {
        const Instant due = later(now, *forget_after_);
        // A later deletion replaces the earlier wait and starts it over; the earlier timer goes
        // stale once the due instants differ.
        forgetting_.insert_or_assign(key, Forgetting{stamp, due});
        arm(Timer{due, key, Kind::forget}, out);
    }
    return out;
}

Effects Policy::fired(Instant now) {
    Effects out;
    while (!timers_.empty() && timers_.top().at <= now) {
        Timer t = timers_.top();
        timers_.pop();
        if (!live(t)) continue;
        if (t.kind == Kind::save) {
            auto it = unsaved_.find(t.key);
            Unsaved u = std::move(it->second);
            // The entry goes before the next timer is looked at, so a second timer for the same
            // key and instant is no longer live and saves nothing twice.
            unsaved_.erase(it);
            out.push_back(effects::Save{std::move(t.key), std::move(u.record), false, u.period});
        } else {
            auto it = forgetting_.find(t.key);
            Stamp stamp = it->second.stamp;
            forgetting_.erase(it);
            out.push_back(effects::Forget{std::move(t.key), stamp});
        }
    }
    return out;
}

Effects Policy::refused(effects::Save save, bool held, Instant now) {
    Effects out;
    // Without a period there is nothing to plan by, and a record that is not held is let go.
    if (!save.period || !held) return out;
    auto pending = unsaved_.find(save.key);
    if (pending == unsaved_.end()) {
        plan(save.key, std::move(save.record), *save.period, now, out);
    } else if (Stamp::before(pending->second.record.stamp, save.record.stamp)) {
        // A newer record waits already unless this one is newer still.
        pending->second.record = std::move(save.record);
    }
    return out;
}

Effects Policy::unforgotten(effects::Forget forget, Instant now) {
    Effects out;
    if (!forget_after_) return out;
    auto pending = forgetting_.find(forget.key);
    // A wait for the same or a newer deletion already covers this one and keeps its due instant.
    if (pending != forgetting_.end() && !Stamp::before(pending->second.stamp, forget.stamp)) return out;
    const Instant due = later(now, *forget_after_);
    forgetting_.insert_or_assign(forget.key, Forgetting{forget.stamp, due});
    arm(Timer{due, std::move(forget.key), Kind::forget}, out);
    return out;
}

// The timer stays in the heap and is skipped as stale later.
void Policy::released(const Entity& key) { unsaved_.erase(key); }

// Hands out the waiting saves at once, without regard to their due instants. Their timers turn
// stale when the map is cleared, while waits to forget remain.
Effects Policy::leaving() {
    Effects out;
    out.reserve(unsaved_.size());
    for (auto& [key, u] : unsaved_) out.push_back(effects::Save{key, std::move(u.record), false, u.period});
    unsaved_.clear();
    return out;
}

// Stale timers are popped first, so the instant returned belongs to an entry that still waits.
// This is why the call changes the heap.
std::optional<Instant> Policy::due() {
    while (!timers_.empty() && !live(timers_.top())) timers_.pop();
    if (timers_.empty()) return std::nullopt;
    return timers_.top().at;
}

const Unsaved* Policy::unsaved(const Entity& key) const {
    auto it = unsaved_.find(key);
    return it == unsaved_.end() ? nullptr : &it->second;
}

const Forgetting* Policy::forgetting(const Entity& key) const {
    auto it = forgetting_.find(key);
    return it == forgetting_.end() ? nullptr : &it->second;
}

void Policy::plan(const Entity& key, Stored record, Duration period, Instant now, Effects& out) {
    if (unsaved_.contains(key)) broken::invariant("a key has one planned save at a time");
    const Instant due = later(now, period);
    unsaved_.emplace(key, Unsaved{std::move(record), due, period});
    arm(Timer{due, key, Kind::save}, out);
}

// The map entry must be in place before this call: a rebuild takes its timers from the two maps
// alone and would lose one that is not there yet.
void Policy::arm(Timer timer, Effects& out) {
    out.push_back(effects::Arm{timer.at});
    timers_.push(std::move(timer));
    // Stale entries leave the heap as they come due; a key planned and
    // replaced far more often than its instants pass would pile them up, so
    // they are dropped once they outnumber the live ones.
    const std::size_t live = unsaved_.size() + forgetting_.size();
    // With 10 live entries the heap is rebuilt once it holds more than 84 timers; the constant
    // keeps small heaps from being rebuilt over and over.
    if (timers_.size() <= 2 * live + 64) return;
    std::vector<Timer> kept;
    kept.reserve(live);
    for (const auto& [k, u] : unsaved_) kept.push_back(Timer{u.due, k, Kind::save});
    for (const auto& [k, f] : forgetting_) kept.push_back(Timer{f.due, k, Kind::forget});
    timers_ = decltype(timers_)(std::greater<>{}, std::move(kept));
}

bool Policy::live(const Timer& t) const {
    if (t.kind == Kind::save) {
        auto it = unsaved_.find(t.key);
        // A key may have been saved and planned again since the timer was armed; the due instant
        // tells the two plans apart.
        return it != unsaved_.end() && it->second.due == t.at;
    }
    auto it = forgetting_.find(t.key);
    return it != forgetting_.end() && it->second.due == t.at;
}

}  // namespace tavox::core::durability
