// A simulated network over a Clock: messages of any type M between numbered
// peers, with per-message delay, loss, partitions, crashes and restarts.
//
//   Clock clock(7);
//   Network<Bytes> net(clock, {.delay_min = 0.001, .delay_max = 0.02, .loss = 0.05});
//   Peer a = net.add([&](Peer from, Bytes m) { ... });   // peers are 0, 1, 2, ...
//   net.send(a, b, bytes, bytes.size());    // size is what the byte counters add
//   net.partition({{0, 1}, {2, 3}});        // only peers of one group reach each other
//   net.cut(0, 2);                          // 0 no longer reaches 2 (2 still reaches 0)
//   net.restore(0, 2);                      // that link carries again
//   net.heal();                             // everyone reaches everyone again
//   net.crash(b); net.restart(b);           // a down peer neither sends nor receives
//   net.set_handler(b, ...);                // e.g. a new state machine after a restart
//   net.counters();                         // sent, delivered, dropped, bytes
//
// Delivery: each message is delivered by a clock event at send time plus a
// delay drawn uniformly from [delay_min, delay_max]. With `ordered` (the
// default, as over one TCP connection) a message never overtakes an earlier
// one between the same two peers. A message is dropped when it is lost (drawn
// at send time with probability `loss`), when sender and receiver are in
// different partition groups at send or at delivery time, when either peer is
// down at send or delivery time, or when either crashed in between (a crash
// breaks the connections, so nothing sent before it arrives after it).
// A peer that is in no group of a partition is cut off from everyone.
//
// Across a reconnect: with probability `hold`, a message a cut drops is kept
// instead, as a connection that outlived a short cut retransmits what it
// held, and once its link carries again it is delivered after a fresh delay
// (so it may arrive after messages sent later), twice with probability
// `duplicate`. A crash of either peer drops what is held for it.
// Handlers run inside Clock::step; they may send, schedule, add peers and
// change faults, but not replace their own handler.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavox/sim/clock.hpp"
#include "tavox/core/broken.hpp"

namespace tavox::sim::network {

using Peer = std::uint32_t;

struct Faults {
    clock::Time delay_min = 0.001;
    clock::Time delay_max = 0.010;
    double loss = 0.0;
    bool ordered = true;
    double hold = 0.0;
    double duplicate = 0.0;
};

struct Counters {
    std::uint64_t sent = 0;       // handed to send, whatever became of them
    std::uint64_t delivered = 0;  // handed to a handler
    std::uint64_t lost = 0;       // dropped by random loss
    std::uint64_t cut = 0;        // dropped by a partition
    std::uint64_t down = 0;       // dropped because a peer was down or crashed meanwhile
    std::uint64_t held = 0;       // kept by a cut, delivered once the link carries again
    std::uint64_t doubled = 0;    // held ones delivered twice
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_delivered = 0;
};

template <class M>
class Network {
public:
    using Handler = std::function<void(Peer from, M message)>;

    Network(clock::Clock& clock, Faults faults = {}) : clock_(clock), faults_(faults) {}
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    Peer add(Handler handler) {
        peers_.push_back(State{std::move(handler)});
        return Peer(peers_.size() - 1);
    }
    void set_handler(Peer p, Handler handler) { at(p).handler = std::move(handler); }
    std::size_t size() const { return peers_.size(); }

    void send(Peer from, Peer to, M message, std::size_t bytes = 0) {
        ++counters_.sent;
        counters_.bytes_sent += bytes;
        State& source = at(from);
        State& target = at(to);
        if (!source.up || !target.up) {
            ++counters_.down;
            return;
        }
        if (!reach(from, to)) {
            cut_off(from, to, std::move(message), bytes, source.life, target.life);
            return;
        }
        if (clock_.chance(faults_.loss)) {
            ++counters_.lost;
            return;
        }
        clock::Time when = clock_.now() + clock_.uniform(faults_.delay_min, faults_.delay_max);
        if (faults_.ordered) {
            clock::Time& last = last_[key(from, to)];
            if (when < last) {
                when = last;
            }
            last = when;
        }
        arrive(when, from, to, std::move(message), bytes, source.life, target.life);
    }

    // Groups of peers that reach each other; a peer in no group reaches nobody.
    void partition(const std::vector<std::vector<Peer>>& groups) {
        group_.assign(peers_.size(), 0);  // 0: in no group
        for (std::size_t g = 0; g < groups.size(); ++g) {
            for (Peer p : groups[g]) {
                group_.at(p) = std::uint32_t(g + 1);
            }
        }
        partitioned_ = true;
        release();
    }
    void heal() {
        partitioned_ = false;
        group_.clear();
        cuts_.clear();
        release();
    }
    // One direction of one link: `from` no longer reaches `to`.
    void cut(Peer from, Peer to) { cuts_.insert(key(from, to)); }
    void restore(Peer from, Peer to) {
        cuts_.erase(key(from, to));
        release();
    }
    bool reach(Peer a, Peer b) const {
        if (a == b) {
            return true;
        }
        if (cuts_.contains(key(a, b))) {
            return false;
        }
        if (!partitioned_) {
            return true;
        }
        std::uint32_t ga = a < group_.size() ? group_[a] : 0;
        std::uint32_t gb = b < group_.size() ? group_[b] : 0;
        return ga != 0 && ga == gb;
    }

    void crash(Peer p) {
        State& s = at(p);
        s.up = false;
        ++s.life;
        counters_.down += std::erase_if(held_, [p](const Held& h) { return h.from == p || h.to == p; });
    }
    void restart(Peer p) {
        State& s = at(p);
        s.up = true;
        ++s.life;
    }
    bool up(Peer p) const { return peers_.at(p).up; }

    Faults& faults() { return faults_; }
    // Which held messages a reconnect may deliver twice (all by default).
    void duplicable(std::function<bool(const M&)> which) { duplicable_ = std::move(which); }
    const Counters& counters() const { return counters_; }
    clock::Clock& clock() { return clock_; }

private:
    struct Held {
        Peer from, to;
        M message;
        std::size_t bytes;
        std::uint64_t from_life, to_life;
    };

    void arrive(clock::Time when, Peer from, Peer to, M message, std::size_t bytes, std::uint64_t from_life,
                std::uint64_t to_life) {
        clock_.at(when, [this, from, to, from_life, to_life, bytes, message = std::move(message)]() mutable {
            State& s = peers_[from];
            State& t = peers_[to];
            if (!s.up || !t.up || s.life != from_life || t.life != to_life) {
                ++counters_.down;
                return;
            }
            if (!reach(from, to)) {
                cut_off(from, to, std::move(message), bytes, from_life, to_life);
                return;
            }
            ++counters_.delivered;
            counters_.bytes_delivered += bytes;
            t.handler(from, std::move(message));
        });
    }

    // Dropped by a cut, or held for the reconnect.
    void cut_off(Peer from, Peer to, M message, std::size_t bytes, std::uint64_t from_life, std::uint64_t to_life) {
        if (!clock_.chance(faults_.hold)) {
            ++counters_.cut;
            return;
        }
        ++counters_.held;
        held_.push_back(Held{from, to, std::move(message), bytes, from_life, to_life});
    }

    // What is held for links that carry again goes out, each after a delay
    // of its own and without the order of its link.
    void release() {
        std::vector<Held> kept;
        for (auto& h : held_) {
            if (peers_[h.from].life != h.from_life || peers_[h.to].life != h.to_life) {
                ++counters_.down;
                continue;
            }
            if (!reach(h.from, h.to)) {
                kept.push_back(std::move(h));
                continue;
            }
            if (clock_.chance(faults_.duplicate) && (!duplicable_ || duplicable_(h.message))) {
                ++counters_.doubled;
                arrive(clock_.now() + clock_.uniform(faults_.delay_min, faults_.delay_max), h.from, h.to, h.message,
                       h.bytes, h.from_life, h.to_life);
            }
            arrive(clock_.now() + clock_.uniform(faults_.delay_min, faults_.delay_max), h.from, h.to,
                   std::move(h.message), h.bytes, h.from_life, h.to_life);
        }
        held_ = std::move(kept);
    }

    struct State {
        Handler handler;
        bool up = true;
        std::uint64_t life = 0;  // raised by every crash and restart
    };

    State& at(Peer p) {
        if (p >= peers_.size()) core::broken::invariant("a peer of this network");
        return peers_[p];
    }
    static std::uint64_t key(Peer a, Peer b) { return (std::uint64_t(a) << 32) | b; }

    clock::Clock& clock_;
    Faults faults_;
    Counters counters_;
    std::deque<State> peers_;  // stable: a handler may add peers
    std::vector<std::uint32_t> group_;
    bool partitioned_ = false;
    std::unordered_map<std::uint64_t, clock::Time> last_;
    std::unordered_set<std::uint64_t> cuts_;
    std::vector<Held> held_;
    std::function<bool(const M&)> duplicable_;
};

}  // namespace tavox::sim::network
