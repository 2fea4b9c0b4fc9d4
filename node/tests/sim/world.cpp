/*
 * Runs whole node tasks on a simulated clock and network, with a store and clients simulated
 * beside them. A Node queues what arrives, takes turns of its loop until the loop is idle, then
 * arms one timer for the time the loop named. What it sends goes through World::transmit, the
 * simulated network and World::deliver into the receiver's queue, which wakes that node. A machine
 * is a slot that outlives the nodes in it, so work put off to a later event carries a node id and
 * is dropped once the slot holds another node. Clients ask through a running node and enter each
 * operation and its end in the history that tests judge.
 */
#include "world.hpp"

#include <gtest/gtest.h>

#include "seeded.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "host.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/node/membership/wire.hpp"

namespace tavox::test::world {

using core::overload::Overload;
using core::outcome::Outcome;
namespace ask = nn::ask;
namespace svc = node::replication::service;

namespace {

// An envelope as it reaches a machine that must not learn of `hidden`: false
// when it is dropped, else with the node's records taken out.
bool unseen_by(const NodeId& hidden, Envelope& e) {
    namespace mw = node::membership::wire;
    namespace views = core::membership::views;
    if (e.from == hidden) return false;
    // Envelopes of the other kinds pass unopened, so a mention of the hidden node inside them
    // still gets through.
    if (e.kind != "membership") return true;
    auto m = mw::decode(e.payload);
    // A payload that does not decode is passed on as it came, for the receiver to judge.
    if (!m) return true;
    if (m->from() == hidden) return false;
    auto strip = [&](std::vector<core::membership::table::Record>& records) {
        std::erase_if(records, [&](const auto& r) { return r.node == hidden; });
    };
    auto unnamed = [&](std::vector<NodeId>& sample) { std::erase(sample, hidden); };
    // The visit edits the decoded message in place and answers whether to keep it. A message about
    // the hidden node itself goes whole; one that merely lists it among others stays, without that
    // entry, even if the list ends up empty.
    const bool kept = std::visit(
        Overload{
            [&](views::View& v) {
                if (auto* f = std::get_if<views::ForwardJoin>(&v)) return f->joiner != hidden;
                if (auto* s = std::get_if<views::Shuffle>(&v)) {
                    unnamed(s->sample);
                    return s->origin != hidden;
                }
                if (auto* s = std::get_if<views::ShuffleReply>(&v)) unnamed(s->sample);
                return true;
            },
            [&](core::membership::broadcast::Broadcast& b) {
                auto* g = std::get_if<core::membership::broadcast::Gossip>(&b);
                // Of the broadcasts only gossip is looked into here; the others pass as they are.
                return !g || g->record.node != hidden;
            },
            [&](mw::Sync& s) { return strip(s.records), true; },
            [&](mw::SyncReply& s) { return strip(s.records), true; },
            [](auto&) { return true; },
        },
        m->body);
    // The edits were made on the decoded copy, so the payload has to be written anew to carry
    // them.
    if (kept) e.payload = mw::encode(*m);
    return kept;
}

// Seconds to nanoseconds: 0.5 becomes 500000000. A signed 64-bit count ends near 9.22e18 ns, so
// 9e9 s and more become the longest duration instead of overflowing.
Duration span(double seconds) {
    if (seconds >= 9e9) return Duration::max();
    return Duration(std::llround(seconds * 1e9));
}

}  // namespace

// ---------------------------------------------------------------- node

Node::Node(World& world, std::size_t slot, NodeId id, std::vector<std::string> seeds)
    : world_(world), slot_(slot), id_(std::move(id)) {
    // The sending end goes into the node's reach and the receiving end stays here, where command()
    // drains it. Asks made through the node's handle therefore wait until the loop takes a turn.
    auto [commands, queue] = net::channel::make<nn::Ask>();
    commands_ = std::move(queue);
    host_ = std::make_shared<Host>(world, slot, id_);
    auto reach = std::make_shared<nn::Reach>();
    reach->id = id_;
    reach->commands = std::move(commands);
    auto cluster = world.cluster();
    cluster.seeds = std::move(seeds);
    // Both of the node's clocks read simulated time, and its random seeds are drawn from the
    // world's clock, so a run depends on the settings' seed. An extra draw anywhere shifts the
    // ones after it.
    auto now = [&world] { return world.instant(world.clock.now()); };
    held_.emplace(nn::assemble(cluster, world.kinds(), host_, true, std::move(reach), nn::Clocks{now, now},
                               world.clock.random()()));
    // The host had to exist before the node could be assembled with it, so it learns of the node
    // only now.
    host_->bind(held_->node);
    nn::Periods periods{cluster.heartbeat, cluster.graft_after, cluster.shuffle_every, cluster.anti_entropy};
    loop_.emplace(*held_, periods, std::nullopt, *this, *this, world.clock.random()());
    // The first run is scheduled, not made here: World::boot stores the node in its slot after
    // this constructor returns, and work that looks the node up by slot would not find it earlier.
    loop_->begin();
    host_->poll();
    wake();
}

Node::~Node() = default;

const std::vector<node::events::Event>& Node::events() const { return host_->events; }

std::optional<std::expected<net::endpoint::Received, std::string>> Node::envelope(bool hold_actors) {
    // Held back, actor envelopes keep their order among themselves.
    auto it = arrived_.begin();
    // With actors held, the first item of another kind is taken from behind them: of actors,
    // membership, actors, the membership envelope goes out and the two others keep their places.
    // An error item is not an actor envelope, so it is not held back.
    if (hold_actors)
        while (it != arrived_.end() && *it && (*it)->kind == "actors") ++it;
    // Also reached when the queue holds nothing but actor envelopes that are being held back.
    if (it == arrived_.end()) return std::nullopt;
    auto item = std::move(*it);
    arrived_.erase(it);
    return item;
}

std::optional<nn::Ask> Node::command() { return commands_.try_recv(); }

std::expected<void, std::string> Node::send(const net::pool::Target& target, std::string_view kind,
                                            core::bytes::ByteView payload) const {
    // Checked ahead of the split below, so a message to the node itself is held to the same limit
    // as one over the network.
    const auto limit = held_->node.reach()->message;
    if (payload.size() > limit)
        return std::unexpected(fmt::format("payload of {} bytes exceeds the limit of {}", payload.size(), limit));
    Bytes bytes(payload.begin(), payload.end());
    if (auto* n = std::get_if<net::pool::Node>(&target); n && n->id == id_) {
        // To itself: straight back onto its own incoming queue.
        auto* self = const_cast<Node*>(this);
        // This way skips the network, so such a message is neither delayed nor lost. It carries no
        // sender, unlike those World::deliver hands over.
        self->arrive(net::endpoint::Received{std::string(kind), std::move(bytes), std::nullopt});
        return {};
    }
    // Success here means no more than handed over. Loss stays silent, and a refused dial comes
    // back later as a contact ask from World::unreached.
    world_.transmit(slot_, Envelope{id_, target, std::string(kind), std::move(bytes)});
    return {};
}

// Judged by whether that very node is in its slot and not stopped. A partition of the network does
// not show here, and a later node at the same address does not count.
bool Node::linked(const NodeId& node) const {
    const Node* n = world_.node(world_.slot_of(node));
    return n && !n->stopped() && n->id() == node;
}

// Queues and schedules without running the loop, so send() may call it in the middle of a turn.
void Node::arrive(std::expected<net::endpoint::Received, std::string> item) {
    arrived_.push_back(std::move(item));
    wake();
}

// Any number of wakes before the run happens collapse into one through scheduled_. The clock may
// still hold the callback when the node has been destroyed; alive_ dies with the node, and the
// expired token keeps the callback from touching it.
void Node::wake() {
    if (scheduled_ || stopped_) return;
    scheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    world_.clock.after(0, [this, alive] {
        if (!alive.expired()) run();
    });
}

void Node::run() {
    // Cleared before any turn, so that a wake during this run schedules another one.
    scheduled_ = false;
    // A stalled node returns without scheduling anything; World::resume wakes it again.
    if (stopped_ || world_.stalled(slot_)) return;
    const double now = world_.clock.now();
    // Turns are counted per simulated instant, across runs: bursts that go on at the same time add
    // up, and the count starts over once the clock has moved.
    if (now != spin_at_) {
        spin_at_ = now;
        spins_ = 0;
    }
    for (int i = 0; i < 256; ++i) {
        Instant at;
        auto turn = loop_->turn(at);
        test::seeded::doing.what = loop_->took().data();
        test::seeded::doing.node = long(slot_);
        test::seeded::doing.at = now;
        // A node task that never rests at one instant would hold the
        // simulated clock still for good: it fails the seed, and stops.
        if (++spins_ > spin_limit) {
            ADD_FAILURE() << "node " << slot_ << " took " << spin_limit << " turns at " << now
                          << " s without resting, the last taking " << loop_->took();
            stopped_ = true;
            world_.stopped(slot_, id_);
            return;
        }
        // The host is polled after each turn and before the outcome is looked at, so it also gets
        // to act on a turn that ends in stop.
        host_->poll();
        if (turn == nn::Loop::Turn::stop) {
            stopped_ = true;
            world_.stopped(slot_, id_);
            return;
        }
        if (turn == nn::Loop::Turn::idle) {
            // A time already past becomes now, so that the timer is never set behind the clock.
            const double when = std::max(world_.clock.now(), world_.seconds(at));
            // At most one timer is armed. One already set for the same time is kept; for another
            // time the old one is cancelled first, or the node would be run at both.
            if (timer_ && timer_at_ == when) return;
            if (timer_) world_.clock.cancel(*timer_);
            timer_at_ = when;
            std::weak_ptr<bool> alive = alive_;
            timer_ = world_.clock.at(when, [this, alive] {
                if (alive.expired()) return;
                // The timer is forgotten before the run, so that the run may arm the next one
                // without cancelling or comparing against the one that just fired.
                timer_.reset();
                timer_at_.reset();
                run();
            });
            return;
        }
    }
    // A long burst goes on at the same instant, after what else is due now.
    wake();
}

// ---------------------------------------------------------------- world

World::World(Settings s) : settings(std::move(s)), clock(settings.seed), net_(clock, settings.faults) {
    // A reconnect may bring an envelope of the membership or replication
    // protocols twice; an actor's message goes at most once, as the pool
    // never sends one again.
    net_.duplicable([](const Envelope& e) { return e.kind == "membership" || e.kind == "replication"; });
}

// The nodes hold a reference to this world, so they are destroyed first, while the clock, the
// network and the store still exist.
World::~World() { machines_.clear(); }

// Simulated zero lies one hour after the origin of Instant, which leaves room to subtract up to an
// hour from an early time without falling below the origin. seconds() takes the same hour off
// again, so 2.5 s comes back as 2.5.
Instant World::instant(double seconds) const {
    return Instant{} + std::chrono::hours(1) + Duration(std::llround(seconds * 1e9));
}

double World::seconds(Instant at) const {
    // The latest instant, which a loop with nothing due may name, becomes a time far beyond what a
    // test reaches.
    if (at == Instant::max()) return 1e18;
    return double((at - (Instant{} + std::chrono::hours(1))).count()) / 1e9;
}

nn::Cluster World::cluster() const {
    nn::Cluster c;
    c.write_timeout = span(settings.write_timeout);
    c.leave_timeout = span(settings.leave_timeout);
    c.backoff = settings.backoff;
    c.remove_after = settings.remove_after ? std::optional(span(*settings.remove_after)) : std::nullopt;
    c.heartbeat = span(settings.heartbeat);
    c.suspect_after = span(settings.suspect_after);
    c.dead_after = span(settings.dead_after);
    c.anti_entropy = span(settings.anti_entropy);
    c.graft_after = span(settings.graft_after);
    c.shuffle_every = span(settings.shuffle_every);
    // Leaves 64 KiB above the budget for what a message holds besides: with a budget of 600 the
    // limit is 66136 bytes. Node::send refuses anything larger.
    c.limits.message = settings.budget + 65'536;
    return c;
}

std::vector<nn::Kind> World::kinds() const {
    std::vector<nn::Kind> out;
    for (const auto& t : settings.types) out.push_back(nn::Kind{t.name, std::nullopt, t.durable, t.replicas, false, t.write});
    return out;
}

// Two hundred machines share a third octet, with last octets from 1 to 200: slot 0 ends in 0.1,
// slot 199 in 0.200 and slot 200 in 1.1. The text depends on the slot alone, so a restarted
// machine keeps its address, and transmit finds the slot by comparing it.
std::string World::address(std::size_t slot) const {
    return fmt::format("10.0.{}.{}:7000", slot / 200, slot % 200 + 1);
}

// Each start gets sixteen random bytes as its incarnation, taken from two draws, low byte first.
// With the address unchanged, this is what tells a restarted node from the one before it.
NodeId World::fresh(std::size_t slot) {
    NodeId id;
    id.address = address(slot);
    std::uint64_t a = clock.random()(), b = clock.random()();
    for (int i = 0; i < 8; ++i) {
        id.incarnation[i] = std::uint8_t(a >> (8 * i));
        id.incarnation[8 + i] = std::uint8_t(b >> (8 * i));
    }
    return id;
}

// Leaving and stopped nodes are left out although they still occupy their slots, so clients and
// new nodes do not pick them, while slot_of still finds them.
std::vector<std::size_t> World::running() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < machines_.size(); ++i)
        if (machines_[i].node && !machines_[i].node->stopped() && !machines_[i].leaving) out.push_back(i);
    return out;
}

// Compares the whole id, incarnation included, so a former node of a slot is not found. The number
// of machines stands for no slot.
std::size_t World::slot_of(const NodeId& id) const {
    for (std::size_t i = 0; i < machines_.size(); ++i)
        if (machines_[i].node && machines_[i].node->id() == id) return i;
    return machines_.size();
}

void World::boot(std::size_t slot, std::vector<std::string> seeds) {
    if (!net_.up(sim::network::Peer(slot))) net_.restart(sim::network::Peer(slot));
    auto& m = machines_[slot];
    // What belonged to the slot's former node must be gone before the new one starts: a stall left
    // over would keep it from running, and deferred work was meant for the other.
    m.leaving = false;
    m.stalled_until.reset();
    m.deferred.clear();
    m.node = std::make_unique<Node>(*this, slot, fresh(slot), std::move(seeds));
}

std::size_t World::start(std::vector<std::size_t> through) {
    // The machine and its network peer are added together because Peer(slot) names the machine to
    // the network; the two must stay in step. The new slot has no node yet when running() is
    // asked, so a node is not given itself as a seed, and the first one starts with none.
    const std::size_t slot = machines_.size();
    machines_.emplace_back();
    net_.add([this, slot](sim::network::Peer from, Envelope e) { deliver(slot, from, std::move(e)); });
    boot(slot, seeds_from(through.empty() ? running() : std::move(through)));
    return slot;
}

void World::crash(std::size_t slot) {
    auto& m = machines_.at(slot);
    if (!m.node) return;
    if (std::getenv("TAVOX_SIM_DEBUG")) std::fprintf(stderr, "%.3f crash %zu\n", clock.now(), slot);
    // Runs still waiting on the clock find the node's token expired, and work from World::on finds
    // no matching id. The store belongs to the world, so records saved there outlast the crash.
    m.node.reset();
    m.leaving = false;
    m.stalled_until.reset();
    m.deferred.clear();
    net_.crash(sim::network::Peer(slot));
}

void World::restart(std::size_t slot, std::vector<std::size_t> through) {
    // Does nothing when the machine is already down, so this also starts a crashed or departed
    // one.
    crash(slot);
    auto others = through.empty() ? running() : std::move(through);
    // A node must not be told to join through its own address, even when the caller named its
    // slot.
    std::erase(others, slot);
    boot(slot, seeds_from(std::move(others)));
}

// Draws up to three different machines by taking each pick out of the list. With fewer than three
// all are used, in random order.
std::vector<std::string> World::seeds_from(std::vector<std::size_t> others) {
    std::vector<std::string> seeds;
    while (!others.empty() && seeds.size() < 3) {
        auto i = clock.below(others.size());
        seeds.push_back(address(others[i]));
        others.erase(others.begin() + std::ptrdiff_t(i));
    }
    return seeds;
}

void World::stopped(std::size_t slot, const NodeId& id) {
    // Out of the turn that stopped it: what its last flush sent still
    // arrives, as a graceful close drains the connections.
    clock.after(settings.faults.delay_max * 2 + 0.001, [this, slot, id] {
        // The slot may have been restarted during the wait, and the new node must not be crashed
        // for the old one.
        auto& m = machines_[slot];
        if (m.node && m.node->id() == id) crash(slot);
    });
}

void World::removed(std::size_t slot, const NodeId& id) {
    // The node that the cluster expelled starts again as a new node; one that
    // is leaving ignores it.
    if (machines_[slot].leaving) return;
    // Put off to its own event because restart destroys the node, which may be the one calling.
    clock.after(0, [this, slot, id] {
        if (auto* n = node(slot); n && n->id() == id) restart(slot);
    });
}

void World::leave(std::size_t slot, std::function<void(std::vector<Entity>)> done) {
    Node* n = node(slot);
    // Without a node, or with a leave already under way, nothing happens and done is not called.
    if (!n || machines_[slot].leaving) return;
    // Set before the host winds down, so that running() stops offering this node to clients at
    // once and settled() stays false until it is gone.
    machines_[slot].leaving = true;
    const NodeId id = n->id();
    n->host().wind_down(settings.leave_timeout, [this, slot, id, done = std::move(done)]() mutable {
        // Every stage runs later, when the node may have crashed or been replaced, so each looks
        // it up again and gives up if the id differs.
        Node* n = node(slot);
        if (!n || n->id() != id) return;
        if (std::getenv("TAVOX_SIM_DEBUG")) std::fprintf(stderr, "%.3f leave %zu: wound down\n", clock.now(), slot);
        // The order matters: the node is asked to leave and depart once its host has wound down,
        // and is asked to stop only after the host reports the handover, with the keys still owed.
        n->handle().ask(ask::Leave{});
        n->handle().ask(ask::Depart{});
        n->host().handed([this, slot, id, done = std::move(done)](std::vector<Entity> owed) mutable {
            Node* n = node(slot);
            if (!n || n->id() != id) return;
            if (std::getenv("TAVOX_SIM_DEBUG")) std::fprintf(stderr, "%.3f leave %zu: handed\n", clock.now(), slot);
            // Runs while the node is still up, and n is used again below, so done may schedule a
            // restart but must not make one itself.
            if (done) done(std::move(owed));
            n->handle().ask(ask::Stop{});
            n->wake();
        });
        // An ask only lands in the command queue; without a wake an idle node would leave it there
        // until its next timer or envelope.
        n->wake();
    });
}

void World::stall(std::size_t slot, double seconds) {
    Node* n = node(slot);
    if (!n) return;
    const double until = clock.now() + seconds;
    auto& m = machines_[slot];
    // The later end wins: a stall of 2 s at 10 s lasts until 12 s, and one of 1 s at 10.5 s does
    // not shorten it.
    if (!m.stalled_until || *m.stalled_until < until) m.stalled_until = until;
    const NodeId id = n->id();
    clock.at(until, [this, slot, id] {
        auto& m = machines_[slot];
        // Each stall sets its own event, so one that was outlasted by a longer stall fires too
        // early and must do nothing.
        if (!m.node || m.node->id() != id || !m.stalled_until || *m.stalled_until > clock.now()) return;
        resume(slot);
    });
}

// Goes by the mark alone and not by the time, so a node counts as stalled until resume() has
// cleared it.
bool World::stalled(std::size_t slot) const {
    return slot < machines_.size() && machines_[slot].stalled_until.has_value();
}

void World::resume(std::size_t slot) {
    auto& m = machines_[slot];
    m.stalled_until.reset();
    // Taken out with the mark already cleared, so that the list does not change under the loop.
    // The pieces run in the order they were put off, and one of them may crash or replace the
    // node, hence the id check before each.
    auto deferred = std::exchange(m.deferred, {});
    const NodeId id = m.node->id();
    for (auto& work : deferred) {
        if (!node(slot) || node(slot)->id() != id || stalled(slot)) break;
        work();
    }
    // Runs that fell due during the stall returned without scheduling another, so the node needs
    // this wake to go on.
    if (auto* n = node(slot); n && n->id() == id) n->wake();
}

// Runs work on behalf of one particular node: dropped if that node is gone by then, put aside
// while it is stalled, else done at once. The work itself may therefore take the node in the slot
// for granted.
void World::on(std::size_t slot, const NodeId& id, double delay, std::function<void()> work) {
    clock.after(delay, [this, slot, id, work = std::move(work)]() mutable {
        auto* n = node(slot);
        if (!n || n->id() != id) return;
        if (stalled(slot)) {
            machines_[slot].deferred.push_back(std::move(work));
            return;
        }
        work();
    });
}

void World::unreached(std::size_t slot, const NodeId& sender, const NodeId& target) {
    // The dial fails, or finds another node at the address: the pool tells
    // the node task through its peer callback.
    on(slot, sender, clock.uniform(settings.faults.delay_min, settings.faults.delay_max) * 2, [this, slot, target] {
        auto* n = node(slot);
        n->handle().ask(ask::Contact{net::pool::Unreached{target}});
        n->wake();
    });
}

void World::transmit(std::size_t from, Envelope e) {
    // A target is either a particular node or a bare address. Whatever node is at a bare address
    // may take the envelope; a named node's id is checked again in deliver().
    const auto* to_node = std::get_if<net::pool::Node>(&e.to);
    const std::string address = to_node ? to_node->id.address.value_or("") : std::get<net::pool::Address>(e.to).text;
    std::size_t to = machines_.size();
    for (std::size_t i = 0; i < machines_.size(); ++i)
        if (this->address(i) == address) to = i;
    // An address that belongs to no machine, or to the sender itself, swallows the envelope
    // without a report.
    if (to >= machines_.size() || to == from) return;
    // The two hooks let a test lose chosen envelopes. The sender is not told, just as with loss in
    // the network.
    if (drop && drop(from, to, e.kind)) return;
    if (lose && e.kind == "replication" && to_node) {
        if (auto m = node::replication::wire::decode(e.payload); m && lose(e.from, to_node->id, *m)) return;
    }
    const Node* target = node(to);
    if (!target || target->stopped()) {
        // Nobody listens at the address: the dial is refused.
        if (to_node) unreached(from, e.from, to_node->id);
        return;
    }
    // Read before the call, since the envelope is moved in the same argument list and its payload
    // may be gone by the time a size there is taken.
    const std::size_t size = e.payload.size();
    net_.send(sim::network::Peer(from), sim::network::Peer(to), std::move(e), size);
}

void World::deliver(std::size_t slot, sim::network::Peer from, Envelope e) {
    Node* n = node(slot);
    const auto* to_node = std::get_if<net::pool::Node>(&e.to);
    // The machine may have crashed or restarted while the envelope was under way, so the check
    // made in transmit is not enough. An envelope for a bare address has no node to report as
    // unreached and is simply dropped.
    if (!n || n->stopped() || (to_node && to_node->id != n->id())) {
        // Another node, or none, answers at the address.
        if (to_node) unreached(from, e.from, to_node->id);
        return;
    }
    // Judged on arrival, so that what was on its way when a node was hidden
    // is kept out too.
    if (auto hidden = unseen.find(slot); hidden != unseen.end() && !unseen_by(hidden->second, e)) return;
    n->arrive(net::endpoint::Received{std::move(e.kind), std::move(e.payload), std::move(e.from)});
}

void World::store_request(std::size_t slot, const NodeId& id, svc::Storing request) {
    // How long the store takes and whether it fails are drawn when the request is made, so the
    // outcome is fixed before anything else happens.
    const double delay = clock.uniform(settings.store_min, settings.store_max);
    const bool fails = clock.chance(settings.store_failure);
    const double limit = double(request.limit.count()) / 1e9;
    // Shared by the time limit and the store's own answer; the first to set it is the one the node
    // hears.
    auto answered = std::make_shared<bool>(false);
    auto answer = [this, slot, id, answered](std::uint64_t rid, svc::Carried result) {
        if (std::exchange(*answered, true)) return;
        // The answer goes only to the node that asked, and waits if that node is stalled.
        on(slot, id, 0, [this, slot, rid, result = std::move(result)]() mutable {
            auto* n = node(slot);
            n->handle().ask(ask::Carried{rid, std::move(result)});
            n->wake();
        });
    };
    if (delay > limit) {
        // The host gives up on the store at the request's time limit, as its
        // loop's timer fires, a little after the node's own deadline.
        clock.after(limit + settings.loop_max + 0.001, [answer, rid = request.id, limit] {
            answer(rid, std::unexpected(fmt::format("it did not answer within {} s", limit)));
        });
    }
    // Scheduled on the clock and not through on(), so a request takes effect even if its node has
    // crashed or the time limit has passed. A save reported as timed out may thus still be stored.
    clock.after(delay, [this, fails, answer, request = std::move(request)] {
        // A failed request leaves the records and the counters untouched.
        if (fails) return answer(request.id, std::unexpected(std::string("the disk is busy")));
        Entity key{request.actor, request.key};
        svc::Carried result{std::nullopt};
        std::visit(Overload{
                       [&](const core::store::Storage::Load&) {
                           ++store.loads;
                           auto it = store.records.find(key);
                           // A key without a record is a successful load with nothing in it, not
                           // an error.
                           if (it != store.records.end()) result = svc::Carried{it->second};
                       },
                       [&](const core::store::Storage::Save& s) {
                           ++store.saves;
                           auto it = store.records.find(key);
                           // Requests may finish out of order, so a save with an older stamp than
                           // the record is ignored, though still answered as a success. An equal
                           // stamp writes again.
                           if (it == store.records.end() || !Stamp::older(s.stored.stamp, it->second.stamp))
                               store.records.insert_or_assign(key, s.stored);
                       },
                       [&](const core::store::Storage::Forget& f) {
                           ++store.drops;
                           auto it = store.records.find(key);
                           // A late deletion must not take a newer record with it: within one
                           // epoch, forgetting version 4 leaves version 5 in place, while
                           // forgetting version 5 erases it.
                           if (it != store.records.end() && !Stamp::older(f.stamp, it->second.stamp))
                               store.records.erase(it);
                       },
                       [&](const auto&) {},
                   },
                   request.storage);
        answer(request.id, std::move(result));
    });
}

// ---------------------------------------------------------------- clients

void World::ask(Ask a, std::size_t via, std::function<void(std::optional<Answer>)> then, std::string who) {
    // The history must have the present time before the calls are entered, and again before their
    // ends.
    history.time(clock.now());
    std::vector<std::size_t> ops;
    // A double write counts as two operations in the order of its two states. A removal is a write
    // of nothing, and an ask of kind end enters no operation.
    if (a.kind == Ask::write) {
        ops.push_back(history.call(a.key, true, a.pages, who));
        if (a.twice) ops.push_back(history.call(a.key, true, a.second, who));
    } else if (a.kind == Ask::read) {
        ops.push_back(history.call(a.key, false, std::nullopt, who));
    } else if (a.kind == Ask::remove) {
        ops.push_back(history.call(a.key, true, std::nullopt, who));
    }
    // The answer and the timeout both call finish; this flag, shared by its copies, lets only the
    // first one reach the history and the caller.
    auto finished = std::make_shared<bool>(false);
    const Ask::Kind kind = a.kind;
    auto finish = [this, ops, kind, finished, then = std::move(then)](std::optional<Answer> answer) {
        if (std::exchange(*finished, true)) return;
        history.time(clock.now());
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (!answer || answer->kind != Answer::ok) {
                // No answer and a refusal are entered alike. A write that ran into the timeout may
                // still have taken effect in the cluster.
                history.failed(ops[i]);
            } else if (kind == Ask::read) {
                history.done(ops[i], answer->value);
            } else if (i < answer->confirmed.size() && !answer->confirmed[i]) {
                // confirmed runs parallel to the operations: for a double write with true and
                // false, the first is done and the second failed. An operation beyond its end
                // counts as done.
                history.failed(ops[i]);
            } else {
                history.done(ops[i]);
            }
        }
        then(std::move(answer));
    };
    Node* n = node(via);
    // The caller's callback then runs before ask() returns.
    if (!n || n->stopped()) return finish(std::nullopt);
    const NodeId id = n->id();
    const Entity key = a.key;
    auto request = n->host().asking([this, finish](Outcome outcome) mutable {
        Answer answer;
        std::visit(Overload{
                       [&](const core::outcome::Value& v) {
                           auto reply = decode_reply(v.data);
                           if (!reply) {
                               answer.kind = Answer::failed;
                               answer.text = "an answer that does not read";
                               return;
                           }
                           answer.value = std::move(reply->value);
                           answer.confirmed = std::move(reply->confirmed);
                       },
                       [&](const core::outcome::Failed& f) {
                           answer.kind = Answer::failed;
                           answer.text = f.message;
                       },
                       [&](const auto& other) {
                           answer.kind = Answer::failed;
                           answer.text = std::string(Outcome(other).name());
                       },
                   },
                   outcome);
        finish(std::move(answer));
    });
    const core::node::Target target{core::node::Reply{id, request}};
    if (!n->handle().deliver(key.actor, key.key, encode(a), target, {})) return finish(std::nullopt);
    n->wake();
    // Fires even when the answer came in time; finish then does nothing. If another node holds the
    // slot by now there is nothing to withdraw, but the caller still has to be told.
    clock.after(settings.ask_timeout, [this, via, id, key, target, request, finish]() mutable {
        auto* n = node(via);
        if (n && n->id() == id) {
            n->host().forget(request);
            n->handle().cancel(key.actor, key.key, target);
            n->wake();
        }
        finish(std::nullopt);
    });
}

std::optional<Answer> World::run(Ask a, std::optional<std::size_t> via, double limit) {
    if (!via) {
        auto nodes = running();
        if (nodes.empty()) return std::nullopt;
        via = nodes[clock.below(nodes.size())];
    }
    // The outer optional says whether the callback has run, the inner one whether it brought an
    // answer; a plain one could not tell a failed ask from one still waiting.
    std::optional<std::optional<Answer>> out;
    ask(std::move(a), *via, [&](std::optional<Answer> r) { out = std::move(r); }, "run");
    clock.run_while([&] { return !out.has_value(); }, clock.now() + limit);
    return out ? *out : std::nullopt;
}

void World::clients(std::size_t count, std::vector<Entity> keys, double until) {
    for (std::size_t i = 0; i < count; ++i) {
        // Counted here and taken off when the client ends, so busy_ is the number of clients still
        // at work. Starts are spread over 50 ms so that they do not all ask at one instant.
        ++busy_;
        clock.after(clock.uniform(0, 0.05), [this, i, keys, until] { client(i, keys, until); });
    }
}

// One step of a client, which schedules its own next step from the callback of its ask. A client
// thus has at most one ask open at a time.
void World::client(std::size_t index, std::vector<Entity> keys, double until) {
    if (clock.now() >= until) {
        --busy_;
        return;
    }
    auto nodes = running();
    // With no node to ask, the client tries again in 50 ms without entering anything in the
    // history.
    if (nodes.empty()) {
        clock.after(0.05, [this, index, keys, until] { client(index, keys, until); });
        return;
    }
    Ask a;
    a.key = keys[clock.below(keys.size())];
    const double r = clock.uniform(0, 1);
    // About 45 % reads, 41 % writes, 8 % removals and 6 % ends.
    a.kind = r < 0.45 ? Ask::read : r < 0.86 ? Ask::write : r < 0.94 ? Ask::remove : Ask::end;
    auto state = [&](std::uint64_t n) {
        // The client's index and a counter common to all clients make each written state
        // different, as in c3-17, so the value a read returns names the write it came from.
        const std::string tag = fmt::format("c{}-{}", index, n);
        PageMap pages{{"v", Bytes(tag.begin(), tag.end())}};
        // Page sets vary between writes, so that deltas add and drop pages.
        for (const char* name : {"a", "b", "c"})
            if (clock.chance(0.5)) pages.emplace(name, Bytes(tag.begin(), tag.end()));
        // Up to one and a half times the budget: with 600 the page has fewer than 900 bytes, so
        // some states fit within the budget and others exceed it.
        if (clock.chance(0.15))
            pages.emplace("big", Bytes(std::size_t(clock.below(3 * settings.budget / 2)), std::uint8_t(n)));
        return pages;
    };
    if (a.kind == Ask::write) {
        a.pages = state(++written_);
        a.twice = clock.chance(0.1);
        if (a.twice) a.second = state(++written_);
        // A write is not both double and pipelined. After a double write the chance is not even
        // drawn.
        a.pipelined = !a.twice && clock.chance(0.1);
    }
    // Any running node will do, whether or not it owns the key, so the asks exercise the nodes'
    // routing.
    const std::size_t via = nodes[clock.below(nodes.size())];
    ask(
        std::move(a), via,
        [this, index, keys, until](std::optional<Answer>) {
            // The client goes on after a short pause whatever the answer was; the history has
            // already taken note of it.
            clock.after(clock.uniform(0.001, 0.02), [this, index, keys, until] { client(index, keys, until); });
        },
        fmt::format("client {}", index));
}

// ---------------------------------------------------------------- state

bool World::settled() const {
    // Settled means that each node present has joined, lists exactly the running nodes, all alive,
    // and has no handover open. Machines that are down do not count.
    std::vector<NodeId> truth;
    for (auto slot : running()) truth.push_back(node(slot)->id());
    std::sort(truth.begin(), truth.end());
    for (const auto& m : machines_) {
        if (!m.node) continue;
        // A leave is under way until the node is gone.
        if (m.leaving || m.node->stopped()) return false;
        const auto& held = m.node->held();
        if (!held.members->joined()) return false;
        std::vector<NodeId> seen;
        for (const auto& member : held.members->members()) {
            if (member.status != node::membership::service::Status::alive) return false;
            seen.push_back(member.node);
        }
        // Member lists come in each node's own order, so both sides are sorted before they are
        // compared.
        std::sort(seen.begin(), seen.end());
        if (seen != truth) return false;
        if (!held.handoff.holds().empty() || held.handoff.owing()) return false;
    }
    return true;
}

bool World::settle(double limit) {
    return clock.run_while([&] { return !settled(); }, clock.now() + limit);
}

// Text for a failed check on one key: the stored record, then for each machine its view of members
// and replicas, its copy of the key and its state as owner. Ids are cut to their first characters
// to keep lines short.
std::string World::describe(const Entity& key) const {
    std::string out = fmt::format("\n  at {:.3f} s, {} machines:", clock.now(), machines_.size());
    if (auto it = store.records.find(key); it != store.records.end())
        out += fmt::format("\n  stored ({}, {:.8}, {}) {}", it->second.stamp.epoch.round,
                           it->second.stamp.epoch.node.incarnation_text(), it->second.stamp.version,
                           show(it->second.pages));
    auto stamp = [](const std::optional<Stamp>& s) {
        return s ? fmt::format("({}, {:.8}, {})", s->epoch.round, s->epoch.node.incarnation_text(), s->version)
                 : std::string("none");
    };
    for (std::size_t slot = 0; slot < machines_.size(); ++slot) {
        const Node* n = node(slot);
        if (!n) {
            out += fmt::format("\n  machine {} is down", slot);
            continue;
        }
        const auto& held = n->held();
        out += fmt::format("\n  node {} {:.8}{}{}:", slot, n->id().incarnation_text(),
                           machines_[slot].leaving ? " leaving" : "", stalled(slot) ? " stalled" : "");
        for (const auto& r : held.placement.replicas(key.actor, key.key, held.counts, held.handoff))
            out += fmt::format(" {:.8}", r.incarnation_text());
        out += fmt::format(" pending {} holds {}", held.placement.pending(key.actor).size(), held.handoff.holds().size());
        out += fmt::format("{}{}{} members", held.members->joined() ? "" : " unjoined",
                           held.members->majority() ? "" : " minority", held.may_own ? "" : " owning nothing");
        for (const auto& m : held.members->members())
            out += fmt::format(" {:.4}={}", m.node.incarnation_text(), int(m.status));
        if (const auto* e = held.replication.replica().entry(key.actor, key.key)) {
            out += fmt::format(" promised {} accepted {} pages {}{}",
                               e->promised ? fmt::format("({}, {:.8})", e->promised->round,
                                                         e->promised->node.incarnation_text())
                                           : "none",
                               stamp(e->accepted), show(e->pages), e->staged ? " staged" : "");
        }
        if (const auto* o = held.replication.owner_of(key)) {
            // A phase of -1 means that the owner has none at the moment.
            out += fmt::format("; owner epoch {} phase {} last {}", o->epoch.round,
                               o->phase ? int(o->phase->index()) : -1, o->last ? stamp(o->last->stamp) : "none");
        }
        if (held.replication.operation(key)) out += "; operation";
        if (held.handoff.unsettled(key.actor, key.key, core::placement::token(key.actor, key.key))) out += "; unsettled";
    }
    return out;
}

// The counterpart of settled() for a test that waited in vain: it prints the member lists, open
// holds and owed keys that may have kept it false.
std::string World::unsettled() const {
    std::string out = fmt::format("\n  at {:.3f} s:", clock.now());
    for (std::size_t slot = 0; slot < machines_.size(); ++slot) {
        const Node* n = node(slot);
        if (!n) continue;
        const auto& held = n->held();
        out += fmt::format("\n  node {} {:.8}{}:", slot, n->id().incarnation_text(), n->joined() ? "" : " unjoined");
        for (const auto& m : held.members->members())
            out += fmt::format(" {:.8}={}", m.node.incarnation_text(), int(m.status));
        for (const auto& h : held.handoff.holds()) {
            out += fmt::format("; hold {} transfer {} expected", h.step.actor, h.transfer.id);
            for (const auto& e : h.transfer.expected) out += fmt::format(" {:.8}", e.incarnation_text());
            out += " done";
            for (const auto& e : h.transfer.done) out += fmt::format(" {:.8}", e.incarnation_text());
        }
        for (const auto& e : held.handoff.owed()) out += fmt::format("; owes {}/{}", e.actor, e.key);
        if (held.handoff.short_pulls()) out += fmt::format("; short pulls {}", held.handoff.short_pulls());
    }
    return out;
}

}  // namespace tavox::test::world
