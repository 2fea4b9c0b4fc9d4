// The store requests of the replication service: loads for activations of
// durable types, saves of confirmed writes (at once, or merged per key over
// the type's save delay), and what each answer continues.
#include <fmt/format.h>

#include "tavox/core/broken.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/node/replication/service/replication.hpp"

namespace tavox::node::replication::service {

using core::overload::Overload;
using instant::later;
using instant::until;
using Kind = Failure::Kind;

std::uint64_t Replication::ask(const Entity& key, core::store::Storage storage, Duration limit, Awaited awaited) {
    const std::uint64_t id = ++last_request_;
    awaited_.emplace(id, std::move(awaited));
    storing_.push_back(Storing{std::move(storage), key.actor, key.key, limit, id});
    return id;
}

std::uint64_t Replication::save(const Entity& key, const Stored& record, std::optional<Duration> delay,
                                Duration limit) {
    return ask(key, core::store::Storage::Save{record}, limit, awaited::Save{record, key, delay});
}

Duration Replication::left(const Entity& key) const {
    auto op = operations_.find(key);
    return op == operations_.end() ? write_timeout_ : until(clock_(), op->second.deadline);
}

std::pair<bool, std::uint64_t> Replication::keep(const Entity& key, Stored record, bool ending) {
    auto o = owners_.find(key);
    if (o == owners_.end() || !o->second.durable) return {false, 0};
    if (std::holds_alternative<owner::EveryWrite>(*o->second.durable)) {
        const std::uint64_t id = save(key, record, std::nullopt, left(key));
        return {operations_.contains(key), id};
    }
    const Duration d = std::get<Duration>(*o->second.durable);
    if (ending || !record.pages) {
        // The last write of an activation and a deletion are kept at once, in
        // place of whatever was waiting.
        unsaved_.erase(key);
        return {false, save(key, record, d, write_timeout_)};
    }
    auto it = unsaved_.find(key);
    if (it != unsaved_.end()) {
        it->second.record = std::move(record);
    } else {
        delay(key, std::move(record), d);
    }
    return {false, 0};
}

void Replication::delay(const Entity& key, Stored record, Duration d) {
    const Instant due = later(clock_(), d);
    unsaved_.insert_or_assign(key, Unsaved{std::move(record), due, d});
    arm(key, due, true);
}

void Replication::stored(std::uint64_t id, Carried result) {
    auto it = awaited_.find(id);
    if (it == awaited_.end()) return;
    Awaited waiter = std::move(it->second);
    awaited_.erase(it);
    std::visit(Overload{
                   [&](awaited::Load& load) {
                       const Entity& key = load.key;
                       auto op = operations_.find(key);
                       if (op == operations_.end() || op->second.awaiting != id) return;
                       op->second.awaiting.reset();
                       if (!result) {
                           return abort(key, {Kind::unavailable, fmt::format("{}/{}: the store could not be read: {}",
                                                                             key.actor, key.key, result.error())});
                       }
                       auto o = owners_.find(key);
                       if (o != owners_.end()) apply(key, o->second.loaded(std::move(*result)));
                   },
                   [&](awaited::Save& save) { saved(std::move(save), id, std::move(result)); },
                   [&](awaited::Forget& forget) { forgotten(id, forget, std::move(result)); },
               },
               waiter);
}

void Replication::saved(awaited::Save save, std::uint64_t id, Carried result) {
    const Entity key = std::move(save.key);
    auto op = operations_.find(key);
    if (op != operations_.end() && op->second.awaiting == id) {
        if (!result) {
            return abort(key, {Kind::unavailable,
                               fmt::format("{}/{}: the replicas confirmed the write and the store did not keep it: {}",
                                           key.actor, key.key, result.error())});
        }
        Operation done = std::move(op->second);
        operations_.erase(op);
        if (!done.staged) core::broken::invariant("an operation waiting for the store holds its outcome");
        owner::Outcome outcome = std::move(*done.staged);
        done.staged.reset();
        return settled(key, std::move(done), std::move(outcome));
    }
    if (result) return;
    reported(key, {Kind::unavailable, fmt::format("{}/{}: the store did not keep a confirmed write: {}", key.actor,
                                                  key.key, result.error())});
    if (!save.delay || !owners_.contains(key)) return;
    // Put back as the key's delayed save, unless a newer record waits already.
    auto pending = unsaved_.find(key);
    if (pending == unsaved_.end()) return delay(key, std::move(save.record), *save.delay);
    if (Stamp::before(pending->second.record.stamp, save.record.stamp)) pending->second.record = std::move(save.record);
}

}  // namespace tavox::node::replication::service
