// The loop of the node task and its deadline pass.
#include "tavox/node/node/run.hpp"

#include <algorithm>
#include <array>
#include <random>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "tavox/core/broken.hpp"
#include "tavox/core/placement.hpp"
#include "tavox/node/node/asked.hpp"
#include "tavox/node/node/flush.hpp"
#include "tavox/node/node/received.hpp"
#include "tavox/node/replication/wire.hpp"

namespace tavox::node::node {

namespace {

// How long the waiting queue rests between two passes.
constexpr Duration waiting_rest = std::chrono::milliseconds(10);

// What a burst of events sends goes out together, at the latest after this
// many events: one write for many envelopes rather than a wake-up of the
// connection's writer for each, and no envelope held for long.
constexpr int burst = 64;

// How often a node task whose host is crowded looks whether it is no more.
constexpr Duration crowded_rest = std::chrono::milliseconds(2);

}  // namespace

void operations(const Sending& sender, Held& held) {
    auto now = held.clock();
    for (auto& key : held.replication.fired(now))
        if (auto around = held.around(key.actor, key.key)) held.replication.again(key, *around);
    for (auto& entity : held.replication.burying(now)) {
        const auto& [actor, key] = entity;
        // A deletion still arriving by a handoff is buried once it has arrived.
        if (!core::placement::pinned(key) && held.handoff.arriving(actor, core::placement::token(actor, key)))
            continue;
        auto around = held.around(actor, key);
        if (!around) continue;
        bool durable = around->durable.has_value();
        held.replication.bury(entity, around->replicas, durable);
    }
    held.handoff.fired(now, held.replication.replica());
    unbar(sender, held, now);
    held.outbox.pour(sender, now);
    if (held.waiting.count() != 0 && held.waiting.since() &&
        instant::later(*held.waiting.since(), waiting_rest) <= now)
        held.release(sender);
}

void renewing(const Sending& sender, Held& held, Instant now) {
    held.renew(sender, now);
    held.lapse(now);
    // Prepares kept back behind a holder: it is asked again whether it still
    // holds the key (its earlier answer may have been lost).
    for (auto& [to, question] : held.barred.ask_again(now, held.heartbeat)) {
        if (to == held.own()) continue;  // this node answers itself when the activation ends
        held.scratch.clear();
        if (replication::wire::encode_into(replication::wire::Message{core::hold::Message{std::move(question)}},
                                           held.scratch))
            (void)sender.send(net::pool::Node{to}, "replication", held.scratch);
    }
}

bool awake(Held& held, Instant now) {
    const bool stalled = held.ran && now - *held.ran >= std::max(held.grace, held.heartbeat);
    if (!held.ran || *held.ran < now) held.ran = now;
    if (!stalled) return false;
    held.let_go();
    return true;
}

std::optional<Instant> earliest(Held& held) {
    std::optional<Instant> out;
    auto take = [&](std::optional<Instant> at) {
        if (at && (!out || *at < *out)) out = at;
    };
    take(held.replication.due());
    take(held.handoff.due());
    take(held.outbox.due());
    if (held.minority_since && held.may_own) take(instant::later(*held.minority_since, held.grace));
    // A prepare kept back goes on once its holder's hold lapses here.
    for (const auto& holder : held.barred.holders()) take(held.granting.lapses(holder));
    if (held.waiting.count() != 0 && held.waiting.since()) take(instant::later(*held.waiting.since(), waiting_rest));
    return out;
}

Loop::Loop(Held& held, const Periods& periods, std::optional<Report> joined, Inlet& inlet, const Sending& sender,
           std::uint64_t seed)
    : held_(held),
      inlet_(inlet),
      sender_(sender),
      started_(held.clock()),
      period_{periods.heartbeat, periods.graft_after, periods.shuffle_every, periods.anti_entropy},
      tick_{started_, started_, started_, started_},
      report_(std::move(joined)),
      rng_(seed | 1ull << 32) {
    for (auto p : period_)
        if (p <= Duration::zero()) core::broken::invariant("`period` must be non-zero.");
}

std::uint64_t Loop::draw() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return rng_;
}

void Loop::begin() {
    held_.members->join();
    held_.members->mark();
    flush(sender_, held_, report_, held_.clock());
}

Loop::Turn Loop::turn(Instant& wake) {
    // When the deadline pass is due: worked out only when looked at.
    std::optional<std::optional<Instant>> due;
    auto now = held_.clock();
    awake(held_, now);
    auto first = draw() % branches;
    crowded_ = false;
    for (std::uint64_t i = 0; i < branches; ++i) {
        auto taken = take(Branch((first + i) % branches), due, now);
        if (!taken) continue;
        took_ = Branch((first + i) % branches);
        flush(sender_, held_, report_, now);
        return *taken ? Turn::handled : Turn::stop;
    }
    wake = *std::min_element(tick_.begin(), tick_.end());
    if (!due) due = earliest(held_);
    if (*due && **due < wake) wake = **due;
    // The host takes up what it holds on its own time: looked at again soon.
    if (crowded_) wake = std::min(wake, instant::later(now, crowded_rest));
    // Sleeping until then is no stall.
    if (held_.ran < wake) held_.ran = wake;
    return Turn::idle;
}

std::string_view Loop::took() const {
    switch (took_) {
        case envelope: return "an envelope";
        case heartbeat: return "the heartbeat";
        case graft: return "the graft round";
        case shuffle: return "the shuffle round";
        case entropy: return "the anti-entropy round";
        case deadline: return "the deadline pass";
        case command: return "a command";
        case branches: break;
    }
    return "nothing yet";
}

double Loop::seconds(Instant at) const {
    auto d = at - started_;
    return d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
}

std::optional<bool> Loop::take(Branch branch, std::optional<std::optional<Instant>>& due, Instant now) {
    switch (branch) {
        case envelope: {
            // A crowded host takes no more actor traffic: its peers hold it
            // back under flow control, while pings, membership, replies and
            // replication go on, so that a slow loop makes its node slow,
            // not dead.
            const bool crowded = held_.host->crowded();
            crowded_ = crowded_ || crowded;
            auto item = inlet_.envelope(crowded);
            if (!item) return std::nullopt;
            // A stall since the turn began is noticed before what it
            // brought is handled. A stall is seconds long: the coarse
            // clock, which is never ahead, tells it as well.
            awake(held_, held_.coarse());
            if (*item) {
                // One reading of the clock for the event.
                if ((*item)->from) held_.members->heard(*(*item)->from, seconds(now));
                received(sender_, held_, std::move(**item), seconds(now));
            } else if (report_) {
                // A refusal of the transport before the node joined fails the start.
                report_->send(std::unexpected(std::move(item->error())));
                report_.reset();
            }
            return true;
        }
        case heartbeat:
        case graft:
        case shuffle:
        case entropy: {
            auto k = std::size_t(branch - heartbeat);
            if (tick_[k] > now) return std::nullopt;
            // A tick the loop could not take in time fires late, never lost.
            tick_[k] = instant::later(tick_[k], period_[k]);
            if (branch == heartbeat) {
                held_.members->probe(seconds(held_.clock()));
                held_.members->expire(seconds(held_.clock()));
                renewing(sender_, held_, held_.clock());
            } else if (branch == graft) {
                held_.members->graft(seconds(held_.clock()));
            } else if (branch == shuffle) {
                held_.members->shuffle(seconds(held_.clock()));
            } else {
                held_.members->anti_entropy();
            }
            return true;
        }
        case deadline:
            if (!due) due = earliest(held_);
            if (!*due || **due > now) return std::nullopt;
            operations(sender_, held_);
            return true;
        case command: {
            auto c = inlet_.command();
            if (!c) return std::nullopt;
            awake(held_, held_.coarse());
            return asked(sender_, held_, std::move(*c), seconds(now));
        }
        case branches: break;
    }
    return std::nullopt;
}

namespace {

// What the task owns, on the heap: one pointer in the coroutine's frame.
struct Owned {
    net::endpoint::Endpoint endpoint;
    Held held;
    net::channel::Receiver<Ask> commands;
    net::notify::Notify ready;
    std::shared_ptr<Bell> bell;
    Ear ear;
};

// The transport's endpoint and the command queue, as the turns take them.
class Transport final : public Inlet {
public:
    Transport(net::endpoint::Endpoint& endpoint, net::channel::Receiver<Ask>& commands)
        : endpoint_(endpoint), commands_(commands) {}
    std::optional<std::expected<net::endpoint::Received, std::string>> envelope(bool hold_actors) override {
        return endpoint_.try_recv(hold_actors);
    }
    std::optional<Ask> command() override { return commands_.try_recv(); }

private:
    net::endpoint::Endpoint& endpoint_;
    net::channel::Receiver<Ask>& commands_;
};

asio::awaitable<void> running(std::unique_ptr<Owned> owned, Periods periods, Report joined) {
    auto& [endpoint, held, commands, ready, bell, ear] = *owned;
    Transport inlet(endpoint, commands);
    // What a burst of turns sends waits for its push.
    const net::endpoint::Sender sender = endpoint.sender().holding();
    Loop loop(held, periods, std::move(joined), inlet, sender, std::random_device{}());
    loop.begin();
    asio::steady_timer alarm(co_await asio::this_coro::executor);
    std::optional<Instant> armed;
    int handled = 0;
    for (;;) {
        Instant wake;
        auto turn = loop.turn(wake);
        if (turn == Loop::Turn::handled && ++handled < burst) continue;
        sender.push();
        handled = 0;
        if (turn == Loop::Turn::stop) break;
        if (turn == Loop::Turn::handled) continue;
        // Nothing is ready. A command queued before the hush is found by the
        // look at the queue that follows it; one queued after it rings. With
        // no ring since the last hush, every command queued since was seen.
        // (The other sources keep their notification of `ready` pending.)
        if (bell->hush() && commands.size() != 0) continue;
        // Sleep until the next tick or deadline, or until an envelope or a
        // command arrives (both notify `ready`).
        ear.listen();
        if (armed != wake) {
            alarm.expires_at(wake);
            alarm.async_wait([ready](std::error_code ec) {
                if (!ec) ready.notify();
            });
            armed = wake;
        }
        co_await ready.wait();
    }
    co_await endpoint.close(false);
}

}  // namespace

asio::awaitable<void> run(net::endpoint::Endpoint endpoint, Held held, Periods periods, Report joined,
                          net::channel::Receiver<Ask> commands, net::notify::Notify ready,
                          std::shared_ptr<Bell> bell, Ear ear) {
    auto owned = std::make_unique<Owned>(Owned{std::move(endpoint), std::move(held), std::move(commands),
                                               std::move(ready), std::move(bell), std::move(ear)});
    return running(std::move(owned), periods, std::move(joined));
}

}  // namespace tavox::node::node
