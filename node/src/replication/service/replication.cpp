/*
 * Runs one node's part in replicating keyed state: it drives activations and writes through an
 * owner per key, serves requests from the local replica, and passes confirmed records of durable
 * types to a store. Replies, store answers and due instants come in from outside; what the owner
 * makes of them goes through `apply`, which queues messages, asks the store or settles the key's
 * operation. Results leave as answer callbacks, outgoing messages and events. A key has at most
 * one operation, and its activation number decides whose writes count. The timer heap may hold
 * stale entries, which are checked against the operation when they surface.
 */
#include "tavox/node/replication/service/replication.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "tavox/core/broken.hpp"
#include "tavox/core/overload.hpp"

namespace tavox::node::replication::service {

using core::overload::Overload;
using instant::later;
using instant::until;
using Kind = Failure::Kind;

namespace {

// Order counts: the same nodes listed in another order compare as a changed set, so `owner` builds
// a new owner and `write` treats the key as renewed.
bool same_replicas(const std::vector<NodeId>& a, const std::vector<NodeId>& b) { return a == b; }

bool is_commit(const Waiting& w) { return std::holds_alternative<waiting::Commit>(w); }

}  // namespace

// Prints sizes instead of contents, so that the invariant message in `settled` stays short
// whatever the state weighs.
std::string debug(const Waiting& w) {
    return std::visit(Overload{
                          [](const waiting::Commit& c) {
                              return fmt::format("Commit {{callers: {}, ending: {}}}", c.callers.size(), c.ending);
                          },
                          [](const waiting::Activate& a) {
                              return fmt::format("Activate {{initial: {}, answer: {}}}",
                                                 a.initial ? fmt::format("{} pages", a.initial->size()) : "none",
                                                 a.answer ? "open" : "closed");
                          },
                      },
                      w);
}

// Members initialise in the order the class declares them, not in the order of this list. `node_`
// copies the parameter and `replica_` moves from it, so `node_` has to be declared first.
Replication::Replication(NodeId node, std::uint64_t budget, Duration write_timeout, Duration burial_delay,
                         Clock clock)
    : node_(node),
      budget_(budget),
      write_timeout_(write_timeout),
      clock_(std::move(clock)),
      replica_(std::move(node), budget),
      burials_(burial_delay) {}

// The pointer is good until the key's owner is dropped; don't hold it across a call that may
// settle an operation.
const owner::Owner* Replication::owner_of(const Entity& key) const {
    auto it = owners_.find(key);
    return it == owners_.end() ? nullptr : &it->second;
}

// Null means the key has no entry. Right after `activate` the entry exists with an empty map,
// since no replica has answered the new round yet.
const std::map<NodeId, Instant>* Replication::vouched(const Entity& key) const {
    auto it = vouched_.find(key);
    return it == vouched_.end() ? nullptr : &it->second.by;
}

// Notes when the owner's current prepare round went out. Does nothing unless the owner is
// preparing, so it has to run after the owner call that starts the round.
void Replication::rounded(const Entity& key) {
    auto o = owners_.find(key);
    if (o == owners_.end() || !o->second.preparing()) return;
    auto& v = vouched_[key];
    // The first instant of an epoch stands. If round 8 is noted at 100 and more of its messages
    // follow at 140, `sent` stays 100, so an answer is not credited with a later time than the
    // round's start.
    if (v.epoch == o->second.epoch) return;
    v.epoch = o->second.epoch;
    v.sent = clock_();
}

// Records, for each replica that answers, the send instant of the latest round it answered.
// `answer` calls this before the owner receives the reply, so `o.epoch` is still the epoch the
// reply is measured against.
void Replication::vouch(const Entity& key, const owner::Owner& o, const messages::Reply& reply, const NodeId& from) {
    auto it = vouched_.find(key);
    if (it == vouched_.end() || !it->second.epoch) return;
    auto& v = it->second;
    // A replica that promised a later epoch to another owner no longer bars
    // it from the key.
    if (auto* r = std::get_if<messages::Rejected>(&reply)) {
        // A rejection that names a promise made to this node keeps the record: the replica is
        // still bound to us, merely by another round.
        if (r->replica == from && r->promised.node != node_) v.by.erase(from);
        return;
    }
    std::optional<messages::Epoch> epoch;
    // The replica named in the reply must be the node it came from, so one node can't vouch for
    // another. An accepted write counts as well as a promise, because its stamp carries the epoch.
    if (auto* p = std::get_if<messages::Promise>(&reply); p && p->replica == from) epoch = p->epoch;
    if (auto* a = std::get_if<messages::Accepted>(&reply); a && a->replica == from) epoch = a->stamp.epoch;
    // Only the current epoch's answers: the instant of its round is known,
    // and its writes all went out after it.
    if (!epoch || *epoch != o.epoch || *epoch != *v.epoch) return;
    // A first answer stores the round's instant and a later one can raise it but not lower it: a
    // replica recorded at 100 that answers a round sent at 250 moves to 250, and its second answer
    // to that round changes nothing.
    auto [at, fresh] = v.by.try_emplace(from, v.sent);
    if (!fresh) at->second = std::max(at->second, v.sent);
}

const Operation* Replication::operation(const Entity& key) const {
    auto it = operations_.find(key);
    return it == operations_.end() ? nullptr : &it->second;
}

// A timeout given with the placement wins over the node's default; without a placement the default
// applies.
Instant Replication::deadline(const std::optional<Around>& around, Instant now) const {
    return later(now, around && around->timeout ? *around->timeout : write_timeout_);
}

// --- timers ---

void Replication::arm(const Entity& key, Instant at) {
    // An instant that is changed or cleared leaves its old entry in the heap. `live` tells such
    // entries apart later, so nothing has to search the heap for them.
    timers_.push(Timer{at, key});
    // Stale entries leave the heap as they come due; a key written far more
    // often than its instants pass would pile them up, so they are dropped
    // once they outnumber the live instants.
    const std::size_t live = 3 * operations_.size();
    // The estimate counts `deadline`, `decide_at` and `retry_at` for each operation. With 10
    // operations `live` is 30 and the limit 124, so the 125th entry triggers a rebuild; the
    // constant keeps a small heap from being rebuilt all the time.
    if (timers_.size() <= 2 * live + 64) return;
    std::vector<Timer> kept;
    kept.reserve(live);
    for (const auto& [k, op] : operations_) {
        for (auto at : {std::optional<Instant>(op.deadline), op.decide_at, op.retry_at})
            if (at) kept.push_back(Timer{*at, k});
        // Merged callers can have deadlines that differ from the operation's. Without their
        // entries here, `lapse` would not be reached in time for them.
        if (auto* c = std::get_if<waiting::Commit>(&op.waiting))
            for (const auto& caller : c->callers) kept.push_back(Timer{caller.deadline, k});
    }
    // `std::greater` puts the earliest instant on top, which `due` and `fired` rely on. Equal
    // entries for one key may remain; `fired` folds them together.
    timers_ = decltype(timers_)(std::greater<>{}, std::move(kept));
}

// An entry counts if its instant equals one the operation holds now. Moving `retry_at` from 40 to
// 90 thus makes the entry for 40 stale, unless another field or caller is also due at 40.
bool Replication::live(const Timer& t) const {
    auto it = operations_.find(t.key);
    if (it == operations_.end()) return false;
    const Operation& op = it->second;
    if (op.deadline == t.at || op.decide_at == t.at || op.retry_at == t.at) return true;
    if (auto* c = std::get_if<waiting::Commit>(&op.waiting))
        return std::any_of(c->callers.begin(), c->callers.end(),
                           [&](const waiting::Caller& caller) { return caller.deadline == t.at; });
    return false;
}

// Gives the next instant at which something must run, or nothing when all three sources are idle.
// Stale entries are popped from the top first, so they can't cause an early wake-up; those deeper
// down stay.
std::optional<Instant> Replication::due() {
    while (!timers_.empty() && !live(timers_.top())) timers_.pop();
    std::optional<Instant> out;
    if (!timers_.empty()) out = timers_.top().at;
    // The earliest source wins: with a timer at 300, a save at 250 and a burial at 400 the result
    // is 250.
    if (auto saves = durability_.due(); saves && (!out || *saves < *out)) out = saves;
    if (auto burial = burials_.next(); burial && (!out || *burial < *out)) out = burial;
    return out;
}

// --- operations ---

owner::Owner& Replication::owner(const Entity& key, const Around& around) {
    // An owner is reused while its replicas and durability match the placement. Otherwise it is
    // replaced, and its phase and progress go with it, so references to the old state must not be
    // kept across this call.
    auto it = owners_.find(key);
    if (it != owners_.end() && same_replicas(it->second.replicas, around.replicas) &&
        it->second.durable == around.durable)
        return it->second;
    // A replacement starts from the highest round known here, so that its epochs don't fall behind
    // ones already handed out. If the local replica promised round 7 and the old owner was at 5,
    // the new one is given 7.
    std::uint64_t round = 0;
    if (auto promised = replica_.promised(key.actor, key.key)) round = promised->round;
    if (it != owners_.end()) round = std::max(round, it->second.epoch.round);
    auto made = owner::Owner::new_(key.actor, key.key, node_, around.replicas, around.write, budget_, round,
                                   around.durable);
    auto [at, _] = owners_.insert_or_assign(key, std::move(made));
    return at->second;
}

// Installs the operation and arms its timers. What happens to an operation already there depends
// on both kinds: a write joins a write, while an activation ends the write it displaces.
void Replication::put(const Entity& key, Operation operation) {
    auto it = operations_.find(key);
    if (it != operations_.end()) {
        Waiting& old = it->second.waiting;
        if (auto* before = std::get_if<waiting::Commit>(&old)) {
            if (auto* now = std::get_if<waiting::Commit>(&operation.waiting)) {
                // The newer write carries the older one's state: its outcome
                // answers both, each caller by its own deadline, and in the
                // order the writes were made.
                for (auto& c : now->callers) before->callers.push_back(std::move(c));
                // The older list is extended and then handed to the new write, which keeps the
                // oldest caller first: [A, B] before and [C] now give [A, B, C].
                now->callers = std::move(before->callers);
            } else {
                // The displaced callers are answered before the assignment below destroys them;
                // each gets its own answer and event.
                fail(key, old, {Kind::fenced, fmt::format("{}/{} was taken over by a later activation on this node",
                                                          key.actor, key.key)});
            }
        }
        // A replaced activation's caller sees its channel closed.
        it->second = std::move(operation);
    } else {
        it = operations_.emplace(key, std::move(operation)).first;
    }
    const Operation& op = it->second;
    // Inherited callers need no arming here. `written` gives a caller the same deadline as its
    // operation, so the entry made for the older write is still in the heap, and `live` finds it
    // through the caller list.
    arm(key, op.deadline);
    if (op.decide_at) arm(key, *op.decide_at);
}

// Answers the callers of a merged write whose own time is up while the operation goes on for the
// others. With callers due at 100 and 180, a pass at 120 fails the first and leaves the second
// waiting. Activations have a single deadline and are skipped.
void Replication::lapse(const Entity& key, Operation& operation, Instant now) {
    auto* c = std::get_if<waiting::Commit>(&operation.waiting);
    if (!c) return;
    const Failure failure{Kind::unavailable,
                          fmt::format("{}/{}: {}", key.actor, key.key,
                                      operation.awaiting ? "the store did not answer in time"
                                                         : "the replicas did not confirm in time")};
    // Callers are moved out first and answered afterwards, so that no callback runs while
    // `erase_if` is still shifting the list.
    std::vector<waiting::Caller> due;
    std::erase_if(c->callers, [&](waiting::Caller& caller) {
        if (caller.deadline > now) return false;
        due.push_back(std::move(caller));
        return true;
    });
    for (auto& caller : due) {
        if (caller.answer) caller.answer(std::unexpected(failure));
        failed(key, true, failure);
    }
}

void Replication::queue(owner::Sends messages) {
    for (auto& m : messages) outgoing_.push_back(Outgoing{std::move(m.to), wire::Message{std::move(m.message)}});
}

// Takes the key for a new activation. The operation is put in place before the owner is asked,
// because `abort` answers through it when the initial state is refused. A write still in flight on
// the key fails as fenced inside `put`.
void Replication::activate(std::string actor, std::string key_, std::optional<PageMap> initial, const Around& around,
                           Answer<Taken> answer, Instant now) {
    Entity key{std::move(actor), std::move(key_)};
    // The initial pages are copied into the operation, not moved: `again` needs them to repeat the
    // round, and the original goes to the owner below.
    put(key, Operation{std::nullopt, waiting::Activate{initial, std::move(answer)}, deadline(around, now),
                       later(now, decide_window), std::nullopt, std::nullopt});
    // One counter serves all keys, and `write` and `forget` compare against the stored number. If
    // activation 4 is followed by 9 on the same key, a commit that still carries 4 is turned away
    // as fenced.
    activations_[key] = ++last_activation_;
    // A new activation counts only the answers to its own rounds.
    vouched_.insert_or_assign(key, Vouched{});
    auto sends = owner(key, around).activate(std::move(initial), around.count);
    if (!sends) return abort(key, {Kind::too_large, std::move(sends.error().message)});
    // Only after the owner's `activate` do its phase and epoch describe the new round, so the
    // instant is noted here and not earlier.
    rounded(key);
    queue(std::move(*sends));
}

// The checks every write makes before it reaches the owner; false when it
// was answered already. `renewed`: the key's replica set changed.
bool Replication::write(const Entity& key, std::uint64_t activation, const std::optional<Around>& around,
                        Answer<Done>& answer, bool& renewed) {
    // `answer` is used up only when the check fails. On success it is left untouched, and the
    // caller moves it into `written`.
    auto it = owners_.find(key);
    if (it == owners_.end()) {
        Failure f{Kind::unavailable, fmt::format("{}/{} is not held by this node", key.actor, key.key)};
        answer(std::unexpected(f));
        failed(key, true, f);
        return false;
    }
    // The owner may belong to a newer activation on this same node, so having one isn't enough:
    // the number must match too.
    auto number = activations_.find(key);
    if (number == activations_.end() || number->second != activation) {
        Failure f{Kind::fenced, fmt::format("{}/{} was taken over by a later activation on this node", key.actor,
                                            key.key)};
        answer(std::unexpected(f));
        failed(key, true, f);
        return false;
    }
    owner::Owner& o = it->second;
    renewed = around && !same_replicas(o.replicas, around->replicas);
    // The owner is updated in place, not rebuilt as in `owner`, so it keeps its epoch and phase.
    // Both quorums depend on the number of replicas and must change together with the list.
    if (renewed) {
        o.replicas = around->replicas;
        o.write_quorum = owner::write_quorum(around->write, o.replicas.size());
        o.read_quorum = owner::read_quorum(around->write, o.replicas.size());
        o.renew = around->count;
    }
    return true;
}

// Common end of `commit` and `delete_`: turns the owner's answer into an operation with one
// caller, or refuses it. The owner has already taken the write at this point, so its phase shows
// whether a prepare round comes first.
void Replication::written(const Entity& key, std::expected<owner::Sends, owner::TooLarge> sends, bool active,
                          bool renewed, const std::optional<Around>& around, Answer<Done> answer, Instant now) {
    if (!sends) {
        // Refused before anything changed: a write in flight stays in flight.
        Failure f{Kind::too_large, std::move(sends.error().message)};
        answer(std::unexpected(f));
        failed(key, true, f);
        // A refused last write still ends the activation, so its owner is let go at once instead
        // of when an operation settles.
        if (!active) drop_owner(key);
        return;
    }
    waiting::Commit commit;
    const Instant due = deadline(around, now);
    commit.callers.push_back(waiting::Caller{std::move(answer), due});
    commit.ending = !active;
    // A write that waits for a prepare round gets a decide window, as that round's own write had.
    const bool round = renewed || owners_.at(key).preparing();
    // The new operation starts without a store request, retry or staged outcome, even if it
    // replaces a write that had them. A store answer for the older save then no longer matches and
    // takes the path in `saved` for saves nobody waits on.
    put(key, Operation{std::nullopt, std::move(commit), due,
                       round ? std::optional(later(now, decide_window)) : std::nullopt, std::nullopt, std::nullopt});
    rounded(key);
    queue(std::move(*sends));
}

// `active` picks the owner's call: `save` while the activation goes on, `next` for its last write.
// In the second case the operation is marked as ending and the owner is dropped once it is over.
void Replication::commit(const Entity& key, std::uint64_t activation, PageMap pages, bool active,
                         const std::optional<Around>& around, Answer<Done> answer, Instant now) {
    bool renewed = false;
    if (!write(key, activation, around, answer, renewed)) return;
    owner::Owner& o = owners_.at(key);
    auto sends = active ? o.save(std::move(pages)) : o.next(std::move(pages));
    written(key, std::move(sends), active, renewed, around, std::move(answer), now);
}

// Follows the path of `commit`, checks included; `active` changes nothing in the deletion itself,
// just whether the owner is dropped afterwards.
void Replication::delete_(const Entity& key, std::uint64_t activation, bool active,
                          const std::optional<Around>& around, Answer<Done> answer, Instant now) {
    bool renewed = false;
    if (!write(key, activation, around, answer, renewed)) return;
    written(key, owners_.at(key).delete_(), active, renewed, around, std::move(answer), now);
}

// Acts only for the latest activation. A late call from number 4 must not drop what number 9 now
// holds.
void Replication::forget(const Entity& key, std::uint64_t activation) {
    auto it = activations_.find(key);
    if (it != activations_.end() && it->second == activation) drop_owner(key);
}

// Clears what belongs to holding the key but leaves an operation in place; replies that arrive
// later find no owner and are ignored. `key` must not refer into one of these maps, since it is
// read again after the first erase.
void Replication::drop_owner(const Entity& key) {
    owners_.erase(key);
    vouched_.erase(key);
    activations_.erase(key);
    durability_.released(key);
}

// An empty `from` means the request comes from this node itself. The reply is addressed to the
// sender named in the request, not to `from`.
void Replication::request(const messages::Request& request, bool receiving, const std::optional<NodeId>& from) {
    const NodeId& to = messages::sender_of(request);
    auto reply = replica_.receive(request, receiving, from.value_or(node_));
    // The replica may have nothing to say, and then nothing is sent. A write accepted under
    // another node's epoch is also listed in `accepted_from_others_`.
    if (!reply) return;
    if (auto* a = std::get_if<messages::Accepted>(&*reply); a && a->stamp.epoch.node != node_)
        accepted_from_others_.push_back(Entity{a->actor, a->key});
    outgoing_.push_back(Outgoing{to, wire::Message{std::move(*reply)}});
}

// Sends a reply the caller has already made; the local replica is not consulted.
void Replication::reply(const messages::Request& request, messages::Reply reply) {
    outgoing_.push_back(Outgoing{messages::sender_of(request), wire::Message{std::move(reply)}});
}

// Routes a reply to whoever waits for it: burial confirmations to the burials, the rest to the
// key's owner. Replies for a key without an owner are dropped, which covers those that come after
// the activation ended.
void Replication::answer(const messages::Reply& reply, const std::optional<NodeId>& from) {
    const NodeId& sender = from.value_or(node_);
    if (auto* b = std::get_if<messages::Buried>(&reply)) {
        // Counted only when the replica confirms for itself, as with the vouched answers.
        if (b->replica == sender) burials_.count(*b);
        return;
    }
    Entity key{messages::actor_of(reply), messages::key_of(reply)};
    auto it = owners_.find(key);
    if (it == owners_.end()) return;
    vouch(key, it->second, reply, sender);
    apply(key, it->second.receive(reply, sender));
}

// A retry already planned stays where it is. Otherwise a steady flow of replies would push it back
// again and again.
void Replication::retry_soon(const Entity& key) {
    auto it = operations_.find(key);
    if (it == operations_.end() || it->second.retry_at) return;
    it->second.retry_at = later(clock_(), retry_after);
    arm(key, *it->second.retry_at);
}

// Carries out what the owner decided. Without an outcome the operation stays open, perhaps with a
// store load or a retry; with one, a record to be saved goes to the policy first and the operation
// is settled now or when the store has answered.
void Replication::apply(const Entity& key, owner::Effects effects) {
    if (!effects.messages.empty()) rounded(key);
    queue(std::move(effects.messages));
    auto op = operations_.find(key);
    if (!effects.outcome) {
        if (effects.storage && std::holds_alternative<core::store::Storage::Load>(*effects.storage)) {
            // With no operation left, nobody waits for the state, so the load is not made.
            if (op == operations_.end()) return;
            // The load gets what is left of the operation's time. Its id is kept in `awaiting`, by
            // which `stored` tells the answer from that of an abandoned round.
            Duration limit = until(clock_(), op->second.deadline);
            op->second.awaiting = ask(key, core::store::Storage::Load{}, limit, awaited::Load{key});
            return;
        }
        const owner::Owner* o = owner_of(key);
        if (!o || !o->phase) return;
        // Finds out whether progress so far leans on replicas that are still receiving: a promise
        // flagged so, or a write with fewer confirmations than acceptances. With 3 accepted and 2
        // confirmed, a retry is planned.
        bool counts_receiving = std::visit(
            Overload{
                [](const owner::Preparing& p) {
                    return std::any_of(p.promises.begin(), p.promises.end(),
                                       [](const auto& e) { return e.second.receiving; });
                },
                [](const owner::Writing& w) { return w.confirmed.size() < w.accepted.size(); },
                [](const owner::Fetching&) { return false; },
            },
            *o->phase);
        if (counts_receiving) retry_soon(key);
        return;
    }
    std::optional<Stored> record;
    if (effects.storage) {
        if (auto* s = std::get_if<core::store::Storage::Save>(&*effects.storage)) record = std::move(s->stored);
    }
    // The replicas can confirm a write after its callers timed out. The record is still passed on
    // for saving, with nobody waiting for the store.
    if (op == operations_.end()) {
        if (record) keep(key, std::move(*record), false);
        return;
    }
    Operation& operation = op->second;
    // Only activations start over here. A fenced write goes on to `settled`, which fails its
    // callers.
    if (!is_commit(operation.waiting) && std::holds_alternative<owner::Fenced>(*effects.outcome)) {
        // Another owner took the key meanwhile: start over above its round.
        operation.decide_at.reset();
        operation.retry_at = later(clock_(), retry_after);
        arm(key, *operation.retry_at);
        return;
    }
    if (record) {
        bool ending = false;
        if (auto* c = std::get_if<waiting::Commit>(&operation.waiting)) ending = c->ending;
        // When the write's answer depends on the store, the outcome is staged and the operation
        // stays in the map under the request's id; `saved` picks it up there.
        auto [wait, id] = keep(key, std::move(*record), ending);
        if (wait) {
            op = operations_.find(key);
            op->second.awaiting = id;
            op->second.staged = std::move(effects.outcome);
            return;
        }
        op = operations_.find(key);
    }
    if (op == operations_.end()) core::broken::invariant("the operation was just there");
    // The operation leaves the map before any answer runs, so a callback that starts a new one on
    // this key doesn't find the finished one in its way.
    Operation done = std::move(op->second);
    operations_.erase(op);
    settled(key, std::move(done), std::move(*effects.outcome));
}

// Turns an outcome into answers. A write can end as saved, fenced or insufficient, an activation
// as activated, missing or insufficient; any other pair breaks an invariant. `apply` catches a
// fenced activation before it gets here.
void Replication::settled(const Entity& key, Operation operation, owner::Outcome outcome) {
    auto unreachable = [&] {
        core::broken::invariant(fmt::format("internal error: entered unreachable code: {}/{}: {} is not an outcome of {}", key.actor,
                           key.key, owner::debug(outcome), debug(operation.waiting))
                   .c_str());
    };
    if (auto* c = std::get_if<waiting::Commit>(&operation.waiting)) {
        if (std::holds_alternative<owner::Saved>(outcome)) {
            // Merged callers count one by one: a single confirmed round that carried three writes
            // adds 3 to the counter.
            for (auto& caller : c->callers) {
                writes_->writes_confirmed.fetch_add(1, std::memory_order_relaxed);
                if (caller.answer) caller.answer(Done{});
            }
        } else if (std::holds_alternative<owner::Fenced>(outcome)) {
            fail(key, operation.waiting, {Kind::fenced, fmt::format("{}/{} moved to another owner", key.actor, key.key)});
        } else if (std::holds_alternative<owner::Insufficient>(outcome)) {
            fail(key, operation.waiting,
                 {Kind::unavailable, fmt::format("{}/{}: too few replicas confirmed the write", key.actor, key.key)});
        } else {
            unreachable();
        }
        // The last write ends the hold whatever its outcome was, a failure included. `fail` clears
        // the callers but not this flag.
        if (c->ending) drop_owner(key);
        return;
    }
    auto& a = std::get<waiting::Activate>(operation.waiting);
    if (auto* act = std::get_if<owner::Activated>(&outcome)) {
        auto number = activations_.find(key);
        // The holder gets its activation number along with the state and must present it with
        // later writes. 0 is given when the key's number is already gone.
        core::store::Held held{std::move(act->state), number == activations_.end() ? 0 : number->second,
                               act->created};
        if (a.answer) a.answer(Taken{std::move(held)});
    } else if (std::holds_alternative<owner::Missing>(outcome)) {
        // Finding no state is a regular answer, so it produces neither an event nor a failure.
        if (a.answer) a.answer(Taken{std::nullopt});
    } else if (std::holds_alternative<owner::Insufficient>(outcome)) {
        fail(key, operation.waiting,
             {Kind::unavailable, fmt::format("{}/{}: too few replicas answered", key.actor, key.key)});
    } else {
        unreachable();
    }
}

// Gives one answer and one event per write caller, and one of each for an activation. Callers are
// cleared afterwards, so handling the same operation further can't answer them twice.
void Replication::fail(const Entity& key, Waiting& waiting, const Failure& failure) {
    std::visit(Overload{
                   [&](waiting::Commit& c) {
                       for (auto& caller : c.callers) {
                           if (caller.answer) caller.answer(std::unexpected(failure));
                           failed(key, true, failure);
                       }
                       c.callers.clear();
                   },
                   [&](waiting::Activate& a) {
                       if (a.answer) a.answer(std::unexpected(failure));
                       a.answer = nullptr;
                       failed(key, false, failure);
                   },
               },
               waiting);
}

// Ends an operation early. The owner stays, ready for the next write, unless this was the
// activation's last one. `key` must not refer to the map entry erased here, as it is used
// afterwards.
void Replication::abort(const Entity& key, Failure failure) {
    auto it = operations_.find(key);
    if (it == operations_.end()) return;
    Operation op = std::move(it->second);
    operations_.erase(it);
    fail(key, op.waiting, failure);
    if (auto* c = std::get_if<waiting::Commit>(&op.waiting); c && c->ending) drop_owner(key);
}

// Failed activations produce an event but don't touch the counter of failed writes.
void Replication::failed(const Entity& key, bool write, const Failure& failure) {
    if (write) writes_->writes_failed.fetch_add(1, std::memory_order_relaxed);
    events_.push_back(events::WriteFailed{failure, key.actor, key.key,
                                          write ? events::Operation::write : events::Operation::activate});
}

// For failures that have no caller to answer, such as a background save or a forgotten deletion:
// an event is added, but the write counter stays as it is.
void Replication::reported(const Entity& key, const Failure& failure) {
    events_.push_back(events::WriteFailed{failure, key.actor, key.key, events::Operation::write});
}

// Handles what is due up to `now` and returns the keys that need a new round. Those are left to
// `again`, which needs a placement that isn't available here. Keys are sorted into groups first
// and acted on afterwards.
std::vector<Entity> Replication::fired(Instant now) {
    std::vector<Entity> keys;
    std::unordered_set<Entity> seen;
    while (!timers_.empty() && timers_.top().at <= now) {
        Timer t = timers_.top();
        timers_.pop();
        // A key with several instants due, say its deadline and its decide window, is handled
        // once; the checks below look at the fields, not at which entry fired.
        if (live(t) && seen.insert(t.key).second) keys.push_back(std::move(t.key));
    }
    std::vector<Entity> expired, again, window;
    for (const auto& key : keys) {
        Operation& op = operations_.at(key);
        // The deadline comes first: an expired operation gets neither a retry nor a decision.
        if (op.deadline <= now) {
            expired.push_back(key);
            continue;
        }
        // A replaced write's caller whose own deadline came.
        lapse(key, op, now);
        // A retry goes before a window, because the new round replaces the one the window would
        // have decided. Clearing the field also makes other heap entries for this instant stale.
        if (op.retry_at && *op.retry_at <= now) {
            op.retry_at.reset();
            again.push_back(key);
            // A window due as well waits for the next pass.
            if (op.decide_at && *op.decide_at <= now) arm(key, *op.decide_at);
        } else if (op.decide_at && *op.decide_at <= now) {
            op.decide_at.reset();
            window.push_back(key);
        }
    }
    for (const auto& key : expired) {
        // Looked up afresh, since answers run for an earlier key may have ended this operation.
        auto it = operations_.find(key);
        if (it == operations_.end()) continue;
        // An open store request is checked first: if one is pending, the replicas have done their
        // part and the store is what is late.
        const char* reason = it->second.awaiting                ? "the store did not answer in time"
                             : is_commit(it->second.waiting) ? "the replicas did not confirm in time"
                                                              : "the replicas did not answer in time";
        abort(key, {Kind::unavailable, fmt::format("{}/{}: {}", key.actor, key.key, reason)});
    }
    for (auto& effect : durability_.fired(now)) {
        if (auto* s = std::get_if<core::durability::effects::Save>(&effect)) save(std::move(*s));
    }
    for (const auto& key : window) {
        auto o = owners_.find(key);
        auto op = operations_.find(key);
        // The calls above may have dropped the owner or ended the operation since the key was
        // listed.
        if (o == owners_.end() || op == operations_.end() || !o->second.phase) continue;
        owner::Owner& own = o->second;
        bool receiving = false;
        if (auto* p = std::get_if<owner::Preparing>(&*own.phase)) {
            receiving = std::any_of(p->promises.begin(), p->promises.end(),
                                    [](const auto& e) { return e.second.receiving; });
        } else if (auto* w = std::get_if<owner::Writing>(&*own.phase)) {
            receiving = w->confirmed.size() < w->accepted.size();
        }
        // While replicas that have answered are still receiving, the round is put off by
        // `retry_after` instead of being decided.
        if (receiving) {
            op->second.retry_at = later(now, retry_after);
            arm(key, *op->second.retry_at);
        } else if (own.preparing()) {
            apply(key, own.decide(true));
        }
    }
    return again;
}

// Starts another round for an operation that is still open. Its deadline is not extended, so
// repeated rounds can't keep a caller waiting longer. For a write `around` plays no part.
void Replication::again(const Entity& key, const Around& around) {
    auto it = operations_.find(key);
    if (it == operations_.end()) return;
    Operation& op = it->second;
    const Instant now = clock_();
    if (auto* a = std::get_if<waiting::Activate>(&op.waiting)) {
        // Disowns a load from the earlier round: `stored` ignores an answer whose id no longer
        // matches.
        op.awaiting.reset();
        // Copied, so that yet another round can use the initial pages again.
        auto initial = a->initial;
        auto sends = owner(key, around).activate(std::move(initial), around.count);
        if (!sends) return abort(key, {Kind::too_large, std::move(sends.error().message)});
        rounded(key);
        queue(std::move(*sends));
    } else {
        auto o = owners_.find(key);
        // A write can be repeated only in its prepare round and only while it holds a pending
        // change; otherwise it is left as it is.
        if (o == owners_.end() || !o->second.preparing()) return;
        auto& p = std::get<owner::Preparing>(*o->second.phase);
        if (!p.pending) return;
        // The pending change and the count are taken out first, so nothing is read through `p`
        // once `prepare` is working on the owner.
        auto pending = std::move(p.pending);
        p.pending.reset();
        std::uint64_t count = p.count;
        queue(o->second.prepare(std::nullopt, count, owner::Loaded{}, std::move(pending)));
        rounded(key);
    }
    // A new round gets a window of its own: a replica that stays silent must
    // not hold it until its deadline when a read quorum has answered.
    op.decide_at = later(now, decide_window);
    arm(key, *op.decide_at);
}

void Replication::regroup(const std::function<std::optional<Around>(const Entity&)>& around_of) {
    // A replica that left the cluster never answers: the round in flight
    // would wait for its deadline, and a leaving node that waits for the
    // activation with it. A new round over the replicas placement now names
    // decides without it.
    std::vector<std::pair<Entity, Around>> moved;
    // Keys are collected before any round starts, because `again` may abort and erase from the map
    // being walked. Writes are skipped; they take a new replica set through `write`.
    for (const auto& [key, op] : operations_) {
        if (!std::holds_alternative<waiting::Activate>(op.waiting)) continue;
        auto o = owners_.find(key);
        if (o == owners_.end()) continue;
        auto around = around_of(key);
        if (!around || same_replicas(o->second.replicas, around->replicas)) continue;
        moved.emplace_back(key, std::move(*around));
    }
    for (const auto& [key, around] : moved) again(key, around);
}

// Ends an activation whose key now belongs to another node. A write in flight, or an owner without
// an operation, is left alone.
void Replication::moved(const Entity& key) {
    auto it = operations_.find(key);
    if (it == operations_.end() || !std::holds_alternative<waiting::Activate>(it->second.waiting)) return;
    Operation op = std::move(it->second);
    operations_.erase(it);
    // Not a failure of this node's: no event. The activation, already told
    // the key moved, hands what waits on it to the new owner.
    auto& a = std::get<waiting::Activate>(op.waiting);
    if (a.answer) a.answer(std::unexpected(Failure{Kind::fenced, fmt::format("{}/{} moved to another owner", key.actor, key.key)}));
    drop_owner(key);
}

// --- burials ---

const Burial* Replication::burial(const Entity& key) const { return burials_.find(key); }

void Replication::lay(Instant now) { burials_.lay(replica_, now); }

std::vector<Entity> Replication::burying(Instant now) { return burials_.due(replica_, now); }

// Takes the next step for a tombstone, as the burials choose it: wait, ask replicas to bury it,
// have the store forget it, or forget it locally. Confirmations come back through `answer`, the
// store's result through `stored`.
void Replication::bury(const Entity& key, const std::vector<NodeId>& replicas, bool durable) {
    std::visit(Overload{
                   [](const burying::Wait&) {},
                   [&](const burying::Ask& a) {
                       for (const auto& n : a.replicas)
                           outgoing_.push_back(Outgoing{
                               n, wire::Message{messages::Request{messages::Bury{key.actor, key.key, a.stamp, node_}}}});
                   },
                   [&](const burying::Forget&) { forget_tombstone(key); },
                   [&](const burying::Store& s) {
                       // The request's id goes to the burials so that `forgotten` can tell its
                       // answer from that of an earlier attempt.
                       burials_.asked(key, ask(key, core::store::Storage::Forget{s.stamp}, write_timeout_,
                                               awaited::Forget{key, s.stamp}));
                   },
               },
               burials_.attempt(key, replicas, node_, durable, clock_(), write_timeout_));
}

void Replication::forgotten(std::uint64_t id, const awaited::Forget& forget, Carried result) {
    switch (burials_.forgotten(forget.key, forget.stamp, id, result.has_value())) {
    case Forgotten::stale: return;
    case Forgotten::forget: return forget_tombstone(forget.key);
    case Forgotten::failed:
        return reported(forget.key, {Kind::unavailable, fmt::format("{}/{}: the store did not forget the deletion: {}",
                                                                    forget.key.actor, forget.key.key, result.error())});
    }
}

// Ending the burial yields the stamp that `purge` needs; without a burial for the key nothing is
// purged.
void Replication::forget_tombstone(const Entity& key) {
    if (auto stamp = burials_.end(key)) replica_.purge(key.actor, key.key, *stamp);
}

// ---- Store requests: loads for activations of durable types, saves of
// confirmed writes (at once, or merged per key over the type's save delay),
// and what each answer continues.

std::uint64_t Replication::ask(const Entity& key, core::store::Storage storage, Duration limit, Awaited awaited) {
    return requests_.ask(key, std::move(storage), limit, std::move(awaited));
}

// The record is kept with the request as well, because `saved` hands it back to the policy if the
// store refuses it.
std::uint64_t Replication::save(const Entity& key, const Stored& record, std::optional<Duration> delay,
                                Duration limit) {
    return ask(key, core::store::Storage::Save{record}, limit, awaited::Save{record, key, delay});
}

// With a deadline at 500 and the clock at 380 this gives 120; a key without an operation gets the
// full write timeout.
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
    // Without an owner or a durable setting nothing is saved and the write settles on the
    // replicas' word alone.
    auto o = owners_.find(key);
    if (o == owners_.end() || !o->second.durable) return {false, 0};
    std::pair<bool, std::uint64_t> out{false, 0};
    for (auto& effect : durability_.confirmed(key, std::move(record), *o->second.durable, ending, clock_())) {
        auto* s = std::get_if<core::durability::effects::Save>(&effect);
        if (!s) continue;  // the timers: `due` names them to the node task
        // Read before `s` is moved into `save`. The operation must exist as well, since a late
        // confirmation has nobody to wait.
        const bool waited = s->waited;
        out = {waited && operations_.contains(key), save(std::move(*s))};
    }
    return out;
}

// Entry point for store answers. An id that is no longer known is ignored; otherwise the waiter
// stored with the request says how to go on.
void Replication::stored(std::uint64_t id, Carried result) {
    auto answered = requests_.answered(id);
    if (!answered) return;
    Awaited waiter = std::move(*answered);
    std::visit(Overload{
                   [&](awaited::Load& load) {
                       const Entity& key = load.key;
                       auto op = operations_.find(key);
                       // The operation may have been replaced or restarted since the load was
                       // asked for; its state must not reach the new round.
                       if (op == operations_.end() || op->second.awaiting != id) return;
                       // Cleared before `apply` runs, which may set a new id for a save.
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

// Two cases meet here: a save a write is waiting for, which settles or aborts that write, and one
// nobody waits on, which matters further only if it failed.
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
        // `apply` sets the staged outcome together with the id matched above, so a missing one
        // means the two have come apart.
        if (!done.staged) core::broken::invariant("an operation waiting for the store holds its outcome");
        owner::Outcome outcome = std::move(*done.staged);
        done.staged.reset();
        return settled(key, std::move(done), std::move(outcome));
    }
    if (result) return;
    reported(key, {Kind::unavailable, fmt::format("{}/{}: the store did not keep a confirmed write: {}", key.actor,
                                                  key.key, result.error())});
    // The refused record returns to the policy marked as not waited for, with its delay and
    // whether this node still holds an owner for the key.
    durability_.refused(core::durability::effects::Save{key, std::move(save.record), false, save.delay},
                        owners_.contains(key), clock_());
}

}  // namespace tavox::node::replication::service
