/*
 * Runs a cluster of replicated nodes inside one process on a simulated clock, network and store. A
 * Node wraps the replication, handoff and placement services: each input, such as a message, a new
 * member list, a store result or a timer, changes them and ends in flush(), which carries their
 * output to the World. Client requests queue per key in activations and are served one at a time.
 * The World owns the nodes, decides what each learns through gossip, crashes and restarts them,
 * and drives random clients whose calls go into a history. Callbacks can outlive a node, so they
 * check a weak pointer or compare the node's id before they touch it.
 */
#include "world.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tavox/core/overload.hpp"
#include "tavox/core/placement.hpp"

namespace tavox::test::replication_sim {

using core::overload::Overload;
using core::handoff::sweep::Kept;
using core::handoff::sweep::View;
namespace placement = core::placement;

namespace {

// Times a billion, 9e9 seconds is 9e18, just under the largest 64-bit integer, so anything from
// there up becomes the longest duration instead of overflowing. A value of 0.02 gives 20000000.
Duration span(double seconds) {
    if (seconds >= 9e9) return Duration::max();
    return Duration(std::llround(seconds * 1e9));
}

// A suspect still counts as live and a leaving node does too, while dead and left do not.
bool live(Status s) { return s == Status::alive || s == Status::leaving || s == Status::suspect; }

}  // namespace

// ---------------------------------------------------------------- node

Node::Node(World& world, std::size_t slot, NodeId id, std::size_t quorum)
    : replication(id, world.settings.budget, span(world.settings.write_timeout), span(world.settings.leave_timeout),
                  [&world] { return world.instant(world.clock.now()); }),
      handoff(id, world.settings.budget, world.settings.backoff, span(world.settings.leave_timeout),
              [&world] { return world.instant(world.clock.now()); }),
      placement(id),
      world_(world),
      slot_(slot),
      id_(std::move(id)),
      quorum_(quorum),
      joined_(quorum <= 1) {
    for (const auto& t : world.settings.types) counts.learn(t.name, t.replicas);
}

// Returns nullptr for an unknown actor type, which callers must handle. The pointer leads into the
// world's settings, so it holds as long as that list is not changed.
const Type* Node::type(const std::string& actor) const {
    for (const auto& t : world_.settings.types)
        if (t.name == actor) return &t;
    return nullptr;
}

// A pinned key is never arriving. For the others the handoff is asked about the key's token, not
// the key itself.
bool Node::arriving(const std::string& actor, const std::string& key) const {
    return !placement::pinned(key) && handoff.arriving(actor, placement::token(actor, key));
}

// Tells the replication service that this node should not answer for a key as one of its replicas:
// it has not joined, the key's data is still on its way here, or placement keeps the key
// elsewhere. A pinned key passes before any of these are asked.
bool Node::foreign(const std::string& actor, const std::string& key) const {
    if (placement::pinned(key)) return false;
    return !joined_ || arriving(actor, key) || !placement.keeps(actor, key, counts, handoff);
}

// Empty until the node has joined and again once it departed. Comparing the result with the node's
// own id then fails, so such a node takes no ownership.
std::optional<NodeId> Node::acting(const std::string& actor, const std::string& key) const {
    if (!joined_ || departed) return std::nullopt;
    return placement.owner(actor, key, counts, handoff);
}

// Gathers what an operation on the key needs: its replicas, its durability, how many replicas are
// not dead, and its write level. Empty when no member hosts the key.
std::optional<svc::Around> Node::around(const std::string& actor, const std::string& key) const {
    auto replicas = placement.replicas(actor, key, counts, handoff);
    if (replicas.empty()) return std::nullopt;
    const Type* t = type(actor);
    std::uint64_t count = 0;
    // Suspect replicas count, while dead ones and those missing from the member list do not. Three
    // replicas with one dead give 2, and the count never goes below 1. An unknown type is taken as
    // not durable with majority writes.
    for (const auto& r : replicas) {
        auto it = placement.members().find(r);
        if (it != placement.members().end() && it->second.status != Status::dead) ++count;
    }
    return svc::Around{std::move(replicas), std::nullopt, t ? t->durable : own::Durable{}, std::max<std::uint64_t>(count, 1),
                       t ? t->write : own::Level::majority};
}

// A payload that does not decode is dropped without a trace, as if it had been lost. Anything else
// goes to the service it belongs to, and the flush afterwards sends what that service wants to
// say.
void Node::received(const std::optional<NodeId>& from, const Bytes& bytes) {
    auto message = wire::decode(bytes);
    if (!message) return;
    std::visit(Overload{
                   [&](msg::Request& q) {
                       auto& actor = msg::actor_of(q);
                       auto& key = msg::key_of(q);
                       replication.request(q, foreign(actor, key), from);
                   },
                   [&](msg::Reply& r) { replication.answer(r, from); },
                   [&](core::handoff::messages::Pull& p) { handoff.receive(std::move(p), replication.replica(), from); },
               },
               *message);
    flush();
}

// Replaces the list and marks it changed, and flush then works out what that means for placement.
void Node::members(std::vector<Member> next) {
    list = std::move(next);
    changed_ = true;
    // Joining happens once: a list that shrinks later does not undo it. Members that are suspect
    // or dead count towards the quorum, and only those that left do not.
    if (!joined_) joined_ = std::size_t(std::count_if(list.begin(), list.end(), [](const Member& m) { return m.status != Status::left; })) >= quorum_;
    flush();
}

// The flush is needed because a stored record may release replies or answers that were waiting for
// it.
void Node::carried(std::uint64_t id, svc::Carried result) {
    replication.stored(id, std::move(result));
    flush();
}

void Node::send(const svc::Outgoing& out) {
    // The lose hook sees the message before it is encoded, so a test can drop chosen kinds between
    // chosen nodes.
    if (world_.lose && world_.lose(id_, out.to, out.message)) return;
    world_.deliver(slot_, out.to, wire::encode(out.message));
}

// Moves what the services produced out to the world. The order matters: membership goes in first,
// then placement steps and handoffs, then messages and store requests, and the timer last, when
// the services know their next deadline.
void Node::flush() {
    const Instant now = world_.instant(world_.clock.now());
    // A key whose accepted state is marked and whose owner is now this node gets an activation
    // here, without waiting for a client to ask.
    for (const auto& key : replication.accepted_from_others()) {
        if (replication.replica().marked(key.actor, key.key) && acting(key.actor, key.key) == id_) attach(key);
    }
    replication.lay(now);
    // The flag is cleared before the work, so a change made while flushing is kept for the next
    // flush.
    const bool changed = std::exchange(changed_, false);
    if (changed) {
        std::set<NodeId> live_set, dead_set;
        for (const auto& m : list) {
            if (live(m.status)) live_set.insert(m.node);
            if (m.status == Status::dead) dead_set.insert(m.node);
        }
        // The handoff must know who is alive and who is dead before it begins the steps computed
        // from the same list.
        handoff.knows(std::move(live_set), dead_set);
        // Placement compares the new list with the one it had and returns a step for each change,
        // and each step starts a handoff with the type's replica count and write level, or none
        // for an unknown type.
        for (const auto& step : placement.update(list, counts)) {
            const Type* t = type(step.actor);
            std::optional<node::handoff::service::Type> settings;
            if (t) settings = node::handoff::service::Type{false, t->replicas, t->write};
            handoff.begin(step, settings);
        }
    }
    // Ownership can shift when a handoff ends as well as when the members change, and either way
    // the keys are swept again. Released steps go to placement first, so that the sweep sees the
    // result.
    if (handoff.moved() || changed) {
        for (const auto& step : handoff.released()) placement.released(step);
        sweep();
    }
    if (changed) handoff.welcome(replication.replica());
    // Sending does not call the receiver directly: the world passes each message on as a later
    // event, so flush is not entered again from here.
    for (const auto& out : replication.outgoing()) send(out);
    for (const auto& out : handoff.outgoing()) send(out);
    for (auto& s : replication.storing()) world_.store_request(*this, std::move(s));
    for (auto& e : replication.events()) events.push_back(std::move(e));
    for (auto& e : handoff.observed()) events.push_back(std::move(e));
    // A departing node waits for this: once it owes no handoff, its callback runs. It is taken out
    // before the call, so the time-out in depart finds it empty and it cannot run twice.
    if (handed_ && !handoff.owing()) std::exchange(handed_, nullptr)({});
    arm();
}

// Compares the keys this node keeps and the activations it has with the current placement, then
// ends, starts or hands over what no longer fits. The decision is made by the shared sweep
// function, and this method supplies its inputs and carries out its result.
void Node::sweep() {
    // Answers the sweep's questions from this node's own view, so a node that has not joined or
    // has departed reports no owner.
    struct Here : core::handoff::sweep::Where {
        const Node& n;
        explicit Here(const Node& node) : n(node) {}
        const NodeId& own() const override { return n.id_; }
        std::optional<NodeId> owner(std::string_view actor, std::string_view key) const override {
            return n.acting(std::string(actor), std::string(key));
        }
        std::vector<NodeId> replicas(std::string_view actor, std::string_view key) const override {
            return n.placement.replicas(actor, key, n.counts, n.handoff);
        }
    };
    // Both lists are built before anything is released or attached, because those calls change the
    // sets they are read from. Keys are collected for the known types only.
    std::vector<Kept> kept;
    for (const auto& [actor, _] : counts.all()) {
        for (auto& key : replication.replica().keys(actor))
            kept.push_back(Kept{actor, key, replication.replica().marked(actor, key)});
    }
    std::vector<View> attached;
    for (const auto& e : attached_) attached.emplace_back(e.actor, e.key);
    auto swept = core::handoff::sweep::sweep(kept, attached, Here(*this));
    // Releases go before attachments, and the handovers follow with the state as those calls left
    // it.
    for (const auto& e : swept.release) release(e);
    for (const auto& e : swept.attach) attach(e);
    handoff.give(std::move(swept.handovers), replication.replica(), world_.instant(world_.clock.now()));
}

// Does the timed work of both services: operations to try again, tombstones to bury and handoffs
// to repeat. It leaves the sending to the flush that the timer makes after it.
void Node::operations() {
    const Instant now = world_.instant(world_.clock.now());
    // A key with no replicas at the moment is passed over rather than failed.
    for (const auto& key : replication.fired(now)) {
        if (auto a = around(key.actor, key.key)) replication.again(key, *a);
    }
    for (const auto& key : replication.burying(now)) {
        // A tombstone is not buried while its range is still arriving, since the handoff may yet
        // bring state for the key.
        if (arriving(key.actor, key.key)) continue;
        auto a = around(key.actor, key.key);
        if (!a) continue;
        // The history records a burial only if the entry was there before the call and is gone
        // after it. One that needs the store first finishes in World::store_request, which makes
        // the same check.
        const bool held = replication.replica().entry(key.actor, key.key) != nullptr;
        replication.bury(key, a->replicas, a->durable.has_value());
        if (held && !replication.replica().entry(key.actor, key.key)) world_.history.buried(key);
    }
    handoff.fired(now, replication.replica());
}

// Sets one timer for the earlier of the two services' deadlines. If a timer for the same time or
// an earlier one is pending it stays, and when it fires the flush arms the next.
void Node::arm() {
    std::optional<Instant> due = replication.due();
    if (auto h = handoff.due(); h && (!due || *h < *due)) due = h;
    if (!due || (armed_ && *armed_ <= *due)) return;
    armed_ = due;
    const double at = std::max(world_.clock.now(), world_.seconds(*due));
    // World::seconds gives 1e18 for the largest instant, so a deadline that means never sets no
    // timer. A past deadline was raised to the present just above.
    if (at > 1e8) return;
    std::weak_ptr<bool> alive = alive_;
    world_.clock.at(at, [this, alive, due = *due] {
        // A timer replaced by an earlier one still fires, finds a different deadline in armed_ and
        // does nothing. Clearing armed_ next lets the flush below arm again.
        if (alive.expired() || armed_ != due) return;
        armed_.reset();
        operations();
        flush();
    });
}

// ---------------------------------------------------------------- activations

void Node::ask(Ask a, std::function<void(Answer)> answer) {
    // The key is copied because the request is moved into the queue before the key is last used.
    const Entity key = a.key;
    // A node that does not own the key answers at once and names where it believes the key goes,
    // which the client uses as its next address. Nothing is queued and no activation is made.
    if (leaving || departed || acting(key.actor, key.key) != id_) {
        Answer out;
        out.kind = Answer::elsewhere;
        out.owner = placement.destination(key.actor, key.key, counts);
        return answer(std::move(out));
    }
    auto& act = activations_[key];
    if (std::getenv("TAVOX_SIM_DEBUG")) std::fprintf(stderr, "%.3f node %zu queues %d busy %d queued %zu\n", world_.clock.now(), slot_, int(a.kind), act.busy, act.queue.size());
    // The request joins the queue even when the activation is idle, and next() takes it from
    // there, so requests for one key are served in the order they came.
    act.queue.push_back(Waiting{std::move(a), std::move(answer)});
    attached_.insert(key);
    next(key);
    flush();
}

// Starts an activation with a read that has no one to answer. If one exists already, it does
// nothing.
void Node::attach(const Entity& key) {
    if (activations_.contains(key)) return;
    attached_.insert(key);
    activations_[key].queue.push_back(Waiting{Ask{Ask::read, key, {}, false, {}}, nullptr});
    next(key);
}

// The release goes to the back of the queue, so requests that were waiting are served first.
// Without an activation there is only the attachment to remove.
void Node::release(const Entity& key) {
    if (!activations_.contains(key)) {
        attached_.erase(key);
        return;
    }
    activations_[key].queue.push_back(Waiting{Ask{Ask::release, key, {}, false, {}}, nullptr});
    next(key);
}

// Serves at most one request per key at a time. It does nothing while one is in progress, and
// reply() calls it again when that one ends.
void Node::next(const Entity& key) {
    auto it = activations_.find(key);
    if (it == activations_.end() || it->second.busy || it->second.queue.empty()) return;
    // Taken out of the queue before serving, since serve may end the activation and erase the
    // queue with it. The busy mark also comes first, as serve can finish, clear it and start
    // another before it returns.
    Waiting w = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    it->second.busy = true;
    serve(key, std::move(w));
}

// Ends an activation: the replication service forgets its ticket, waiting requests fail and the
// key is detached. The request being served is no longer in the queue, so its own callback must
// answer it.
void Node::drop(const Entity& key) {
    auto it = activations_.find(key);
    if (it == activations_.end()) return;
    if (it->second.ticket) replication.forget(key, *it->second.ticket);
    for (auto& w : it->second.queue)
        if (w.answer) w.answer(Answer::fail("the activation ended"));
    activations_.erase(it);
    attached_.erase(key);
}

// Opens the key through the replication service and reports to the history. Without an initial
// state this reads; with one it creates the key if it is missing. The callback gets a failure,
// nothing for a missing key, or the ticket and pages.
void Node::activated(const Entity& key, std::optional<PageMap> initial, std::function<void(svc::Taken)> then) {
    auto a = around(key.actor, key.key);
    if (!a) return then(std::unexpected(svc::Failure{svc::Failure::Kind::unavailable, "no member hosts it"}));
    world_.history.time(world_.clock.now());
    // The tick is taken before the request goes out, so the history knows the earliest moment at
    // which the result can have taken effect.
    const std::uint64_t call = world_.history.tick();
    const double call_time = world_.clock.now();
    const bool reading = !initial;
    std::weak_ptr<bool> alive = alive_;
    auto answer = [this, alive, key, call, call_time, reading, then = std::move(then)](svc::Taken taken) mutable {
        if (alive.expired()) return;
        if (taken && *taken) {
            // Confirmed as soon as the answer comes, before the delayed part below, so the owner's
            // last stamp is still the one this answer is about.
            if (auto* o = replication.owner_of(key); o && o->last) world_.history.confirmed(key, o->last->stamp, call);
        }
        // The rest runs as an event of its own. It may start the next operation and flush, which
        // should not happen inside the service call that produced the answer.
        world_.clock.after(0, [this, alive, key, call, call_time, reading, then = std::move(then),
                               taken = std::move(taken)]() mutable {
            if (alive.expired()) return;
            world_.history.time(world_.clock.now());
            // A key that was opened and not created here was observed, so it counts as a read even
            // when an initial state was offered. A missing key is recorded as an empty value.
            if (taken && (reading || (*taken && !(*taken)->created))) {
                Value seen;
                if (*taken) seen = (*taken)->pages;
                world_.history.read(key, call, call_time, std::move(seen), fmt::format("activation at {}", slot_));
            }
            then(std::move(taken));
            flush();
        });
    };
    replication.activate(key.actor, key.key, std::move(initial), *a, std::move(answer),
                         world_.instant(world_.clock.now()));
}

// Writes the pages or, without pages, deletes the key. The activation must exist and hold a
// ticket. The active flag says whether the state keeps its marker: the last write before a release
// passes false.
void Node::committed(const Entity& key, std::optional<PageMap> pages, bool active,
                     std::function<void(svc::Done)> then) {
    auto& act = activations_.at(key);
    world_.history.time(world_.clock.now());
    const std::uint64_t call = world_.history.tick();
    std::weak_ptr<bool> alive = alive_;
    auto answer = [this, alive, key, call, then = std::move(then)](svc::Done done) mutable {
        if (alive.expired()) return;
        if (done) {
            if (auto* o = replication.owner_of(key); o && o->last) world_.history.confirmed(key, o->last->stamp, call);
        }
        world_.clock.after(0, [this, alive, then = std::move(then), done = std::move(done)]() mutable {
            if (alive.expired()) return;
            world_.history.time(world_.clock.now());
            then(std::move(done));
            flush();
        });
    };
    // Passed on even when empty, unlike in activated(), so here the replication service deals with
    // a key that has no hosts.
    const auto a = around(key.actor, key.key);
    const Instant now = world_.instant(world_.clock.now());
    // The callback is moved in either branch, and it carries the same delay and liveness checks as
    // the one for opening a key.
    if (pages)
        replication.commit(key, *act.ticket, std::move(*pages), active, a, std::move(answer), now);
    else
        replication.delete_(key, *act.ticket, active, a, std::move(answer), now);
}

// Runs one request to its end through callbacks. If the activation has no ticket or does not know
// its state, it opens the key first and continues from there. Each path must either go through
// reply(), which frees the activation for the next request, or end the activation.
void Node::serve(const Entity& key, Waiting w) {
    auto& act = activations_.at(key);
    if (std::getenv("TAVOX_SIM_DEBUG")) std::fprintf(stderr, "%.3f node %zu serves %d %s/%s ticket %d known %d\n", world_.clock.now(), slot_, int(w.ask.kind), key.actor.c_str(), key.key.c_str(), act.ticket.has_value(), act.known);
    // Answers first, then looks the activation up again, because it may be gone by then. If so
    // there is nothing to free and no next request.
    auto reply = [this, key](std::function<void(Answer)>& answer, Answer a) {
        if (answer) answer(std::move(a));
        auto it = activations_.find(key);
        if (it == activations_.end()) return;
        it->second.busy = false;
        next(key);
    };
    auto failure = [](const svc::Failure& f) { return Answer::fail(f.message); };
    // A failed operation leaves the activation as it was, unless another owner took the key.
    auto failed = [this, key](const svc::Failure& f) {
        // Being fenced means another owner took the key, so this activation cannot go on. For
        // other kinds of failure the ticket and the known state stay, and the next request may use
        // them.
        if (f.kind == svc::Failure::Kind::fenced) {
            auto it = activations_.find(key);
            if (it != activations_.end()) {
                it->second.busy = false;
                // The queued requests go back to their clients.
            }
            drop(key);
        }
    };
    // Handles three outcomes: a failure clears the ticket and what was known, a missing key leaves
    // known set without ticket or state, and a found key gives both. A missing key is therefore
    // opened again by the next request, as that needs a ticket as well.
    auto from_taken = [this, key](const svc::Taken& t) {
        auto& act = activations_.at(key);
        if (!t) {
            act.ticket.reset();
            act.known = false;
            return;
        }
        act.known = true;
        if (*t) {
            act.ticket = (*t)->ticket;
            act.state = (*t)->pages;
        } else {
            act.ticket.reset();
            act.state.reset();
        }
    };

    switch (w.ask.kind) {
        case Ask::read:
            if (act.ticket && act.known) {
                // A read the replicas confirm: the state written again unchanged.
                auto state = act.state;
                // The state is copied into the callback so that the answer is the state that was
                // confirmed.
                auto done = [this, key, w = std::move(w), reply, failure, failed, state](svc::Done d) mutable {
                    if (!d) {
                        failed(d.error());
                        return reply(w.answer, failure(d.error()));
                    }
                    reply(w.answer, Answer::done(state));
                };
                // The state is empty while a ticket is held after a remove, for example. The
                // confirming write is then another delete.
                if (state)
                    committed(key, *state, true, std::move(done));
                else
                    committed(key, std::nullopt, true, std::move(done));
                return;
            }
            activated(key, std::nullopt, [this, key, w = std::move(w), reply, failure, from_taken](svc::Taken t) mutable {
                from_taken(t);
                if (!t) {
                    // A failed opening leaves nothing worth keeping, so the activation ends and
                    // the answer is given directly: reply() would find no activation to free.
                    drop(key);
                    if (w.answer) w.answer(failure(t.error()));
                    return;
                }
                Value v;
                if (*t) v = (*t)->pages;
                reply(w.answer, Answer::done(v));
            });
            return;
        case Ask::write: {
            // Kept as a lambda because it runs either at once or after the key was opened.
            auto write = [this, key, reply, failure, failed](Waiting w) {
                auto& act = activations_.at(key);
                if (!w.ask.twice) {
                    // Copied before the request moves into the callback, which would leave nothing
                    // to pass to committed().
                    auto pages = w.ask.pages;
                    committed(key, pages, true, [this, key, w = std::move(w), reply, failure, failed, pages](svc::Done d) mutable {
                        if (!d) {
                            failed(d.error());
                            return reply(w.answer, failure(d.error()));
                        }
                        // The state changes only after the write succeeded, so a failed one leaves
                        // the old state for later reads.
                        activations_.at(key).state = pages;
                        reply(w.answer, Answer::done());
                    });
                    return;
                }
                // Two writes, the second before the first is answered: its
                // outcome answers both.
                auto first = std::make_shared<std::optional<svc::Done>>();
                committed(key, w.ask.pages, true, [first](svc::Done d) { *first = std::move(d); });
                auto pages = w.ask.second;
                committed(key, pages, true, [this, key, w = std::move(w), reply, failure, failed, pages, first](svc::Done d) mutable {
                    // The first write must have been answered by now and with the same outcome. If
                    // it is unanswered, or one succeeded and the other failed, the client gets a
                    // failure that names this.
                    if (!*first || first->value().has_value() != d.has_value()) {
                        return reply(w.answer, Answer::fail("the first of two writes was answered otherwise"));
                    }
                    if (!d) {
                        failed(d.error());
                        return reply(w.answer, failure(d.error()));
                    }
                    activations_.at(key).state = pages;
                    reply(w.answer, Answer::done());
                });
                (void)act;
            };
            if (act.ticket && act.known) return write(std::move(w));
            // The activation creates a missing key with an initial state of
            // its own, and the client's write follows it, as an actor's
            // first step would. (An activation retried after another owner
            // took the key may find its own initial state adopted by that
            // owner and report the key as found: the client's state given as
            // the initial one would then take effect twice.)
            const std::string tag = fmt::format("i{}-{}", slot_, ++world_.written_);
            PageMap initial{{"v", Bytes(tag.begin(), tag.end())}};
            world_.history.time(world_.clock.now());
            // The initial state is a write of its own in the history, entered before the request
            // goes out. It counts as done only if the key was created with it.
            const std::size_t created = world_.history.call(key, true, initial, fmt::format("activation at {}", slot_));
            activated(key, initial, [this, key, w = std::move(w), reply, failure, from_taken, write, created](svc::Taken t) mutable {
                if (t && *t && (*t)->created)
                    world_.history.done(created);
                else
                    world_.history.failed(created);
                from_taken(t);
                if (!t) {
                    drop(key);
                    if (w.answer) w.answer(failure(t.error()));
                    return;
                }
                // Opening with an initial state should give a ticket. Without one there is nothing
                // to write through, so the request fails and the activation ends.
                if (!*t) {
                    drop(key);
                    if (w.answer) w.answer(Answer::fail("created nothing"));
                    return;
                }
                write(std::move(w));
            });
            return;
        }
        case Ask::remove: {
            auto remove = [this, key, reply, failure, failed](Waiting w) {
                committed(key, std::nullopt, true, [this, key, w = std::move(w), reply, failure, failed](svc::Done d) mutable {
                    if (!d) {
                        failed(d.error());
                        return reply(w.answer, failure(d.error()));
                    }
                    // The ticket stays after the delete, so a later write can go on in the same
                    // activation.
                    activations_.at(key).state.reset();
                    reply(w.answer, Answer::done());
                });
            };
            if (act.ticket && act.known) return remove(std::move(w));
            activated(key, std::nullopt, [this, key, w = std::move(w), reply, failure, from_taken, remove](svc::Taken t) mutable {
                from_taken(t);
                if (!t) {
                    drop(key);
                    if (w.answer) w.answer(failure(t.error()));
                    return;
                }
                // There was nothing to remove. Marking the answer as a read makes the client
                // record it as having observed a missing key instead of as a write.
                if (!*t) {
                    Answer a = Answer::done();
                    a.read = true;
                    return reply(w.answer, std::move(a));
                }
                remove(std::move(w));
            });
            return;
        }
        case Ask::release: {
            // Without a ticket nothing was written that needs a last write. The activation ends if
            // nobody waits, and otherwise carries on with the next request.
            if (!act.ticket) {
                if (w.answer) w.answer(Answer::done());
                act.busy = false;
                if (act.queue.empty()) {
                    activations_.erase(key);
                    attached_.erase(key);
                } else {
                    next(key);
                }
                return;
            }
            // The last write of the activation: its state without the marker.
            auto state = act.known ? act.state : std::nullopt;
            // The outcome of the last write is ignored: the activation ends whether it succeeded
            // or not.
            auto done = [this, key, w = std::move(w)](svc::Done) mutable {
                if (w.answer) w.answer(Answer::done());
                auto it = activations_.find(key);
                if (it == activations_.end()) return;
                // The queue is taken out before drop(), which would otherwise fail every request
                // in it.
                auto queued = std::move(it->second.queue);
                drop(key);
                // Requests that came meanwhile start a new activation.
                for (auto& q : queued) {
                    activations_[key].queue.push_back(std::move(q));
                    attached_.insert(key);
                }
                next(key);
            };
            if (!act.known) {
                // With no known state there is nothing to write back, so the activation ends at
                // once.
                done(svc::Done{});
                return;
            }
            if (state)
                committed(key, *state, false, std::move(done));
            else
                committed(key, std::nullopt, false, std::move(done));
            return;
        }
    }
}

// Marks the node as leaving in its own list at once, so that placement starts moving its keys
// away, and then waits in depart() for the activations to end.
void Node::leave(std::function<void(std::vector<Entity>)> done) {
    leaving = true;
    for (auto& m : list)
        if (m.node == id_) m.status = Status::leaving;
    changed_ = true;
    flush();
    depart(world_.clock.now() + world_.settings.leave_timeout, std::move(done));
}

// Departs once its activations ended or the leave time-out passed, then waits
// at most the leave time-out for its handoffs.
void Node::depart(double limit, std::function<void(std::vector<Entity>)> done) {
    std::weak_ptr<bool> alive = alive_;
    // Checked again every 0.02 seconds. Each sweep releases activations whose keys moved, and the
    // limit keeps one that is stuck from holding the node for ever.
    if (!activations_.empty() && world_.clock.now() < limit) {
        world_.clock.after(0.02, [this, alive, limit, done = std::move(done)]() mutable {
            if (!alive.expired()) depart(limit, std::move(done));
        });
        return;
    }
    departed = true;
    // Its own record is left now: the others drop it from their lists as the news reaches them.
    for (auto& t : world_.truth_)
        if (t.id == id_) {
            t.state = World::Incarnation::left;
            t.since = world_.clock.now();
        }
    // Without its own record in the list the node is no longer a candidate for any key, and the
    // flush below works out the remaining handoffs.
    std::erase_if(list, [&](const Member& m) { return m.node == id_; });
    changed_ = true;
    // Set before the flush, because flush calls it straight away when nothing is owed.
    handed_ = std::move(done);
    flush();
    // If handoffs are still owed after the time-out, their keys go into events as abandoned and to
    // the callback. If flush already called it, handed_ is empty and nothing happens.
    world_.clock.after(world_.settings.leave_timeout, [this, alive] {
        if (alive.expired() || !handed_) return;
        auto owed = handoff.owed();
        for (auto& e : events::abandoned(owed)) events.push_back(std::move(e));
        std::exchange(handed_, nullptr)(std::move(owed));
    });
}

// ---------------------------------------------------------------- world

World::World(Settings s) : settings(std::move(s)), clock(settings.seed), net_(clock, settings.faults) {}

World::~World() = default;

// Simulated zero lies one hour after the instant's own zero, so subtracting a short time near the
// start does not go below it. seconds() takes the same hour off again.
Instant World::instant(double seconds) const {
    return Instant{} + std::chrono::hours(1) + Duration(std::llround(seconds * 1e9));
}

double World::seconds(Instant at) const {
    // The largest instant means never and becomes 1e18, which arm() recognises.
    if (at == Instant::max()) return 1e18;
    return double((at - (Instant{} + std::chrono::hours(1))).count()) / 1e9;
}

NodeId World::fresh(std::size_t slot) {
    NodeId id;
    // Slots fill the last part from 1 to 200 before the third goes up: slot 205 gives 1 and 6. A
    // restarted machine keeps its address and is told apart by its incarnation.
    id.address = fmt::format("10.0.{}.{}:7000", slot / 200, slot % 200 + 1);
    ++incarnations_;
    // Incarnations are random in a real system: a draw keeps their order apart from the slots'.
    std::uint64_t r = clock.random()();
    for (int i = 0; i < 8; ++i) id.incarnation[i] = std::uint8_t(r >> (8 * i));
    // The second half holds the counter, so two incarnations differ even if the random half were
    // the same.
    for (int i = 0; i < 8; ++i) id.incarnation[8 + i] = std::uint8_t(incarnations_ >> (8 * i));
    return id;
}

std::size_t World::start() {
    const std::size_t slot = nodes_.size();
    // The handler holds the slot, not the node, so it still works after a restart puts another
    // node there. A message addressed to an earlier incarnation of the machine is dropped by the
    // id check.
    net_.add([this, slot](sim::network::Peer, Envelope e) {
        Node* n = node(slot);
        if (n && n->id() == e.to) n->received(e.from == e.to ? std::optional<NodeId>() : std::optional(e.from), e.bytes);
    });
    // The empty place must exist before restart() fills it.
    nodes_.push_back(nullptr);
    restart(slot);
    // The first round is put off by a random part of the interval, so that the machines do not all
    // gossip at the same moment.
    clock.every(settings.gossip, [this, slot] { gossip(slot); }, clock.uniform(0, settings.gossip));
    return slot;
}

void World::restart(std::size_t slot) {
    if (nodes_[slot] == nullptr && slot < net_.size() && !net_.up(sim::network::Peer(slot))) net_.restart(sim::network::Peer(slot));
    // With nothing running, the node may start alone. Otherwise it needs a majority of all
    // machines and at least 2: two give 2, three give 2 and five give 3. This keeps a new node
    // from acting as owner before it has heard of the others.
    const std::size_t quorum = running().empty() ? 1 : std::max<std::size_t>(2, nodes_.size() / 2 + 1);
    NodeId id = fresh(slot);
    nodes_[slot] = std::make_unique<Node>(*this, slot, id, quorum);
    truth_.push_back(Incarnation{id, slot, Incarnation::running, clock.now()});
    heard_[id][id] = clock.now();
    // The node starts out knowing itself alone and hears of the others through gossip.
    nodes_[slot]->members({Member{id, Status::alive, {}}});
}

// Stops the node without warning: its truth record turns to crashed, its network peer goes down
// and the object is destroyed. What the store holds stays for a later restart.
void World::crash(std::size_t slot) {
    if (!nodes_[slot]) return;
    const NodeId id = nodes_[slot]->id();
    for (auto& t : truth_)
        if (t.id == id) {
            t.state = Incarnation::crashed;
            t.since = clock.now();
        }
    net_.crash(sim::network::Peer(slot));
    nodes_[slot].reset();
}

void World::leave(std::size_t slot, std::function<void(std::vector<Entity>)> done) {
    Node* n = node(slot);
    if (!n) return;
    // Copied, since the callbacks below may run when another node holds the slot.
    const NodeId id = n->id();
    for (auto& t : truth_)
        if (t.id == id) t.state = Incarnation::leaving;
    n->leave([this, slot, id, done = std::move(done)](std::vector<Entity> owed) {
        // The node stops once its handoffs ended, out of the event that told it.
        clock.after(0, [this, slot, id] {
            // The id is compared so that a machine restarted in the meantime is not stopped in
            // place of the one that left.
            if (nodes_[slot] && nodes_[slot]->id() == id) {
                net_.crash(sim::network::Peer(slot));
                nodes_[slot].reset();
            }
        });
        if (done) done(std::move(owed));
    });
}

// Leaves out machines that are down and nodes that are leaving, so clients do not pick those at
// random.
std::vector<std::size_t> World::running() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i] && !nodes_[i]->leaving) out.push_back(i);
    return out;
}

// Returns the number of machines when no running node has the id, so callers must compare it
// before using it as an index.
std::size_t World::slot_of(const NodeId& id) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i] && nodes_[i]->id() == id) return i;
    return nodes_.size();
}

// Carries bytes from one node to another. If the sender is gone or nobody has the target id any
// more, they are dropped in silence, as on a real network.
void World::deliver(std::size_t from, const NodeId& to, Bytes bytes) {
    Node* sender = node(from);
    if (!sender) return;
    // Read before the bytes are moved into the envelope, which would leave the size at 0.
    const std::size_t size = bytes.size();
    if (to == sender->id()) {
        // A message to itself comes straight back, as a later event.
        const NodeId id = to;
        clock.after(0, [this, from, id, bytes = std::move(bytes)] {
            Node* n = node(from);
            if (n && n->id() == id) n->received(std::nullopt, bytes);
        });
        return;
    }
    const std::size_t slot = slot_of(to);
    if (slot >= nodes_.size()) return;
    net_.send(sim::network::Peer(from), sim::network::Peer(slot), Envelope{sender->id(), to, std::move(bytes)}, size);
}

// Plays a slow disk that can fail. Records belong to the world, so they outlast the node that
// wrote them.
void World::store_request(Node& n, svc::Storing request) {
    const std::size_t slot = n.slot();
    const NodeId id = n.id();
    // The delay and the failure are drawn when the request is made, so they do not depend on what
    // happens before it finishes.
    const double delay = clock.uniform(settings.store_min, settings.store_max);
    const bool fails = clock.chance(settings.store_failure);
    clock.after(delay, [this, slot, id, fails, request = std::move(request)] {
        Node* n = node(slot);
        // If the node crashed or restarted in the meantime, the request has no effect at all: a
        // save that was under way is lost with it.
        if (!n || n->id() != id) return;
        if (fails) return n->carried(request.id, std::unexpected(std::string("the disk is busy")));
        Entity key{request.actor, request.key};
        // Success with nothing in it, which is how a load of a missing record is answered.
        svc::Carried result{std::nullopt};
        std::visit(Overload{
                       [&](const core::store::Storage::Load&) {
                           ++store.loads;
                           auto it = store.records.find(key);
                           if (it != store.records.end()) result = svc::Carried{it->second};
                       },
                       [&](const core::store::Storage::Save& s) {
                           ++store.saves;
                           auto it = store.records.find(key);
                           // An older save arriving late does not replace a newer record, as
                           // delays can reorder requests. An equal stamp writes again.
                           if (it == store.records.end() || !Stamp::older(s.stored.stamp, it->second.stamp))
                               store.records.insert_or_assign(key, s.stored);
                       },
                       [&](const core::store::Storage::Forget& f) {
                           ++store.drops;
                           auto it = store.records.find(key);
                           // The record goes only if it is not newer than the stamp to forget, so
                           // a later write survives an earlier forget.
                           if (it != store.records.end() && !Stamp::older(f.stamp, it->second.stamp))
                               store.records.erase(it);
                       },
                   },
                   request.storage);
        // Compared again after the node handled the result, since this may be the step that
        // removes a buried entry.
        const bool held = n->replication.replica().entry(key.actor, key.key) != nullptr;
        n->carried(request.id, std::move(result));
        if (held && !n->replication.replica().entry(key.actor, key.key)) history.buried(key);
    });
}

// Builds the member list this node would have, from the true state of every incarnation and the
// time it last heard of each. The node is told only if the list differs from the one it has.
void World::gossip(std::size_t slot) {
    Node* n = node(slot);
    if (!n) return;
    const double now = clock.now();
    auto& heard = heard_[n->id()];
    // What the nodes it reaches heard spreads to it, as gossip would carry it:
    // a joining node learns every member its seed knows.
    for (const auto& other : nodes_) {
        if (!other || other.get() == n || other->departed || !net_.reach(sim::network::Peer(slot), sim::network::Peer(other->slot())))
            continue;
        for (const auto& [id, at] : heard_[other->id()]) {
            auto& mine = heard[id];
            // The later of the two times wins, so what a neighbour heard recently keeps a member
            // alive here even when this node cannot reach it directly.
            mine = std::max(mine, at);
        }
    }
    std::vector<Member> list;
    for (const auto& t : truth_) {
        if (t.id == n->id()) {
            if (!n->departed) list.push_back(Member{t.id, n->leaving ? Status::leaving : Status::alive, {}});
            continue;
        }
        Node* other = node(t.slot);
        // The id has to match as well as the slot, since the machine may run a later incarnation
        // by now.
        const bool up = (t.state == Incarnation::running || t.state == Incarnation::leaving) && other &&
                        other->id() == t.id && !other->departed;
        const bool reached = up && net_.reach(sim::network::Peer(slot), sim::network::Peer(t.slot));
        if (reached) heard[t.id] = now;
        auto it = heard.find(t.id);
        // A member this node never heard of stays out of the list, and so does one that left.
        if (it == heard.end() || t.state == Incarnation::left) continue;
        const double silent = now - it->second;
        // Only a crashed incarnation is removed after a long silence. One that still runs behind a
        // cut network stays listed as dead and comes back when it is heard again.
        if (t.state == Incarnation::crashed && silent > settings.dead_after + settings.remove_after) continue;
        Status s = t.state == Incarnation::leaving ? Status::leaving : Status::alive;
        // Silence alone decides for members out of reach. If suspect_after were 2 and dead_after
        // 5, a silence of 3 seconds would give suspect and 6 would give dead.
        if (!reached) {
            if (silent > settings.dead_after)
                s = Status::dead;
            else if (silent > settings.suspect_after)
                s = Status::suspect;
        }
        list.push_back(Member{t.id, s, {}});
    }
    // Both lists are sorted by node before comparing, so a difference in order alone does not
    // count as news and start a flush.
    std::sort(list.begin(), list.end(), [](const Member& a, const Member& b) { return a.node < b.node; });
    auto current = n->list;
    std::sort(current.begin(), current.end(), [](const Member& a, const Member& b) { return a.node < b.node; });
    if (list != current) n->members(std::move(list));
}

// True when each node that is up sees exactly the running incarnations, all of them alive, and no
// node holds or owes a handoff. One suspect in one list is enough for false.
bool World::settled() const {
    std::vector<NodeId> truth;
    for (const auto& t : truth_)
        if (t.state == Incarnation::running) truth.push_back(t.id);
    std::sort(truth.begin(), truth.end());
    for (const auto& n : nodes_) {
        if (!n) continue;
        std::vector<NodeId> seen;
        for (const auto& m : n->list) {
            if (m.status != Status::alive) return false;
            seen.push_back(m.node);
        }
        std::sort(seen.begin(), seen.end());
        if (seen != truth) return false;
        if (!n->handoff.holds().empty() || n->handoff.owing()) return false;
    }
    return true;
}

// Collects what the store and each node know about one key, for the message of a failed check. It
// changes nothing.
std::string World::describe(const Entity& key) const {
    std::string out = fmt::format("\n  at {:.3f} s, {} machines, incarnations:", clock.now(), nodes_.size());
    for (const auto& t : truth_) out += fmt::format(" {:.8}@{}:{}", t.id.incarnation_text(), t.slot, int(t.state));
    if (auto it = store.records.find(key); it != store.records.end())
        out += fmt::format("\n  stored ({}, {:.8}, {}) {}", it->second.stamp.epoch.round,
                           it->second.stamp.epoch.node.incarnation_text(), it->second.stamp.version,
                           show(it->second.pages));
    auto stamp = [](const std::optional<Stamp>& s) {
        return s ? fmt::format("({}, {:.8}, {})", s->epoch.round, s->epoch.node.incarnation_text(), s->version)
                 : std::string("none");
    };
    for (const auto& n : nodes_) {
        if (!n) {
            out += "\n  a machine that is down";
            continue;
        }
        out += fmt::format("\n  node {} {:.8}{}:", n->slot(), n->id().incarnation_text(), n->leaving ? " leaving" : "");
        auto replicas = n->placement.replicas(key.actor, key.key, n->counts, n->handoff);
        for (const auto& r : replicas) out += fmt::format(" {:.8}", r.incarnation_text());
        out += " ring";
        if (n->placement.ring())
            for (const auto& r : n->placement.ring()->members) out += fmt::format(" {:.8}", r.incarnation_text());
        out += fmt::format(" pending {} holds {}", n->placement.pending(key.actor).size(), n->handoff.holds().size());
        if (const auto* e = n->replication.replica().entry(key.actor, key.key)) {
            out += fmt::format(" promised {} accepted {} pages {}{}",
                               e->promised ? fmt::format("({}, {:.8})", e->promised->round,
                                                         e->promised->node.incarnation_text())
                                           : "none",
                               stamp(e->accepted), show(e->pages), e->staged ? " staged" : "");
        }
        // Only a node with owner state for the key prints this part, and a phase of -1 means that
        // none is in progress.
        if (const auto* o = n->replication.owner_of(key)) {
            out += fmt::format("; owner epoch {} phase {} last {}", o->epoch.round,
                               o->phase ? int(o->phase->index()) : -1, o->last ? stamp(o->last->stamp) : "none");
        }
        if (n->replication.operation(key)) out += "; operation";
    }
    return out;
}

// Explains why the cluster has not settled: the member list of each node, the handoffs it waits
// for and those it owes.
std::string World::unsettled() const {
    std::string out = fmt::format("\n  at {:.3f} s:", clock.now());
    for (const auto& t : truth_) out += fmt::format(" {:.8}@{}:{}", t.id.incarnation_text(), t.slot, int(t.state));
    for (const auto& n : nodes_) {
        if (!n) continue;
        out += fmt::format("\n  node {} {:.8}:", n->slot(), n->id().incarnation_text());
        for (const auto& m : n->list) out += fmt::format(" {:.8}={}", m.node.incarnation_text(), int(m.status));
        for (const auto& h : n->handoff.holds()) {
            out += fmt::format("; hold {} transfer {} expected", h.step.actor, h.transfer.id);
            for (const auto& e : h.transfer.expected) out += fmt::format(" {:.8}", e.incarnation_text());
            out += " done";
            for (const auto& e : h.transfer.done) out += fmt::format(" {:.8}", e.incarnation_text());
        }
        for (const auto& e : n->handoff.owed()) {
            // at() throws for a key with no entry, so each owed key must also be among those being
            // handed over.
            const auto& h = n->handoff.handing().at(e);
            out += fmt::format("; owes {}/{} to", e.actor, e.key);
            for (const auto& t : h.nodes) out += fmt::format(" {:.8}", t.incarnation_text());
            out += " taken by";
            for (const auto& t : h.taken) out += fmt::format(" {:.8}", t.incarnation_text());
            auto a = n->replication.replica().accepted(e.actor, e.key);
            out += fmt::format(" stamp {} kept {}", h.stamp ? h.stamp->version : 0, a ? a->version : 0);
        }
    }
    return out;
}

// The limit is simulated seconds counted from now, not a point in time.
bool World::settle(double limit) {
    return clock.run_while([&] { return !settled(); }, clock.now() + limit);
}

// ---------------------------------------------------------------- clients

void World::ask(std::size_t index, Ask a, std::size_t op, std::optional<NodeId> via, int tries, double until,
                std::function<void(std::optional<Answer>)> then) {
    // Shared by every copy of finish and by the attempts. Whichever comes first, an answer or the
    // time-out, calls the client, and later ones are ignored.
    auto done = std::make_shared<bool>(false);
    auto finish = [done, then = std::move(then)](std::optional<Answer> r) {
        if (std::exchange(*done, true)) return;
        then(std::move(r));
    };
    // A node that crashes or stays silent leaves its client waiting until this.
    clock.after(3 * settings.write_timeout + 1.0, [finish] { finish(std::nullopt); });
    attempt(index, std::move(a), op, via, tries, until, finish, done);
}

void World::attempt(std::size_t index, Ask a, std::size_t op, std::optional<NodeId> via, int tries, double until,
                    std::function<void(std::optional<Answer>)> finish, std::shared_ptr<bool> done) {
    // Stops the chain of attempts once the time-out has answered the client.
    if (*done) return;
    auto nodes = running();
    // Tries run from 0 to 40, so at most 41 attempts are made before the client gets nothing.
    if (tries > 40 || clock.now() > until || nodes.empty()) return finish(std::nullopt);
    std::size_t slot = via ? slot_of(*via) : nodes.size();
    // A hint that leads to no running node is replaced by a random one.
    if (slot >= nodes_.size() || !nodes_[slot]) slot = nodes[clock.below(nodes.size())];
    const NodeId id = nodes_[slot]->id();
    clock.after(clock.uniform(0.0005, 0.003), [this, index, a, op, slot, id, tries, until, finish, done]() mutable {
        Node* n = node(slot);
        // If the node is gone when the request arrives there is no answer, and the client waits
        // for the time-out in ask().
        if (!n || n->id() != id) return;
        n->ask(a, [this, index, a, op, tries, until, finish, done](Answer answer) mutable {
            clock.after(clock.uniform(0.0005, 0.003), [this, index, a, op, tries, until, finish, done,
                                                        answer = std::move(answer)]() mutable {
                if (*done) return;
                if (answer.kind != Answer::elsewhere) return finish(std::move(answer));
                // Remembered for later requests on the key, by any client. It is a hint and may be
                // out of date.
                if (answer.owner) believed_[a.key] = *answer.owner;
                auto owner = answer.owner;
                // The division is between integers, so the wait grows in steps: 10 ms for tries 0
                // to 3, 20 ms for 4 to 7, up to 110 ms at 40. The owner just named is asked next,
                // or a random node if none was.
                clock.after(0.01 * (1 + tries / 4), [this, index, a, op, owner, tries, until, finish, done]() mutable {
                    attempt(index, a, op, owner, tries + 1, until, finish, done);
                });
            });
        });
    });
}

void World::clients(std::size_t count, std::vector<Entity> keys, double until) {
    for (std::size_t i = 0; i < count; ++i) {
        // Counts clients still at work. It goes up here, before the client's first event, and down
        // when the client finds its time is over.
        ++busy_;
        clock.after(clock.uniform(0, 0.05), [this, i, keys, until] { client(i, keys, until); });
    }
}

// Makes one random request, waits for its outcome and schedules itself again, so each client has
// one request open at a time.
void World::client(std::size_t index, std::vector<Entity> keys, double until) {
    if (clock.now() >= until) {
        --busy_;
        return;
    }
    Ask a;
    a.key = keys[clock.below(keys.size())];
    const double r = clock.uniform(0, 1);
    // Out of a hundred requests about 45 are reads, 41 writes, 8 removes and 6 releases.
    a.kind = r < 0.45 ? Ask::read : r < 0.86 ? Ask::write : r < 0.94 ? Ask::remove : Ask::release;
    // Every state carries the page "v" with a tag of client and write number, so no two writes
    // look alike.
    auto state = [&](std::uint64_t n) {
        const std::string tag = fmt::format("c{}-{}", index, n);
        PageMap pages{{"v", Bytes(tag.begin(), tag.end())}};
        // Page sets vary between writes, so that deltas add and drop pages.
        for (const char* name : {"a", "b", "c"})
            if (clock.chance(0.5)) pages.emplace(name, Bytes(tag.begin(), tag.end()));
        // The size is drawn from a range up to one and a half times the budget, so some of these
        // states do not fit in one message's share and need several parts.
        if (clock.chance(0.15)) pages.emplace("big", Bytes(std::size_t(clock.below(3 * settings.budget / 2)), std::uint8_t(n)));
        return pages;
    };
    // Entries are made before the request is sent, so its effect cannot precede its start. A
    // double write has two entries with one shared outcome, and a release has none.
    std::vector<std::size_t> ops;
    history.time(clock.now());
    if (a.kind == Ask::write) {
        a.pages = state(++written_);
        a.twice = clock.chance(0.1);
        if (a.twice) a.second = state(++written_);
        ops.push_back(history.call(a.key, true, a.pages, fmt::format("client {}", index)));
        if (a.twice) ops.push_back(history.call(a.key, true, a.second, fmt::format("client {}", index)));
    } else if (a.kind == Ask::read) {
        ops.push_back(history.call(a.key, false, std::nullopt, fmt::format("client {}", index)));
    } else if (a.kind == Ask::remove) {
        ops.push_back(history.call(a.key, true, std::nullopt, fmt::format("client {}", index)));
    }
    std::optional<NodeId> via;
    if (auto it = believed_.find(a.key); it != believed_.end()) via = it->second;
    const std::size_t op = ops.empty() ? 0 : ops[0];
    if (std::getenv("TAVOX_SIM_DEBUG")) std::fprintf(stderr, "%.3f client %zu asks %d %s/%s\n", clock.now(), index, int(a.kind), a.key.actor.c_str(), a.key.key.c_str());
    ask(index, a, op, via, 0, until + 5.0, [this, index, keys, until, ops](std::optional<Answer> answer) {
        history.time(clock.now());
        for (auto op : ops) {
            // No answer and a refused one are both recorded as failed, which says only that the
            // client got no confirmation.
            if (!answer || answer->kind != Answer::ok) {
                history.failed(op);
            } else {
                // A remove that found no key is turned into a read before it is completed.
                if (answer->read) history.as_read(op);
                history.done(op, answer->value);
            }
        }
        clock.after(clock.uniform(0.001, 0.02), [this, index, keys, until] { client(index, keys, until); });
    });
}

std::optional<Answer> World::run(Ask a, double limit) {
    // The outer optional tells that the request ended and the inner one whether it got an answer.
    // The loop below waits on the outer one, so a request that ends without an answer stops it
    // too.
    std::optional<std::optional<Answer>> out;
    std::optional<NodeId> via;
    if (auto it = believed_.find(a.key); it != believed_.end()) via = it->second;
    ask(0, a, 0, via, 0, clock.now() + limit, [&](std::optional<Answer> r) { out = std::move(r); });
    // Runs the clock ten seconds beyond the limit given to the attempts, so that a last attempt
    // has time to end.
    clock.run_while([&] { return !out.has_value(); }, clock.now() + limit + 10);
    return out ? *out : std::nullopt;
}

}  // namespace tavox::test::replication_sim
