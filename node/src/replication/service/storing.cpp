// The store requests of the replication service: loads for activations of
// durable types, saves of confirmed writes (at once, or merged per key over
// the type's save delay), and what each answer continues.
#include <fmt/format.h>

#include "tavox/core/broken.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/node/replication/service/replication.hpp"

namespace tavox::node::replication::service {

using core::overload::Overload;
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

// A save the durability policy asked for: one every write waits for runs
// under what is left of its operation's time.
std::uint64_t Replication::save(core::durability::effects::Save s) {
    if (s.waited) return save(s.key, s.record, std::nullopt, left(s.key));
    return save(s.key, s.record, s.period, write_timeout_);
}

// The confirmed record of a durable type goes to the policy. True with the
// request's id when the write's answer waits for the store.
std::pair<bool, std::uint64_t> Replication::keep(const Entity& key, Stored record, bool ending) {
    auto o = owners_.find(key);
    if (o == owners_.end() || !o->second.durable) return {false, 0};
    std::pair<bool, std::uint64_t> out{false, 0};
    for (auto& effect : durability_.confirmed(key, std::move(record), *o->second.durable, ending, clock_())) {
        auto* s = std::get_if<core::durability::effects::Save>(&effect);
        if (!s) continue;  // the timers: `due` names them to the node task
        const bool waited = s->waited;
        out = {waited && operations_.contains(key), save(std::move(*s))};
    }
    return out;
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
    durability_.refused(core::durability::effects::Save{key, std::move(save.record), false, save.delay},
                        owners_.contains(key), clock_());
}

}  // namespace tavox::node::replication::service
