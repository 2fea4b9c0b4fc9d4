// Node tasks in one process on 127.0.0.1 with real endpoints, each with a
// test host that answers asks at once (echoing the message), runs an
// activation for every key it is handed or told to attach, and logs what the
// node task tells it. Tests wait for conditions with generous limits and
// never assert on how long something took.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "tavox/core/overload.hpp"
#include "tavox/node/node/running.hpp"
#include "threads.hpp"

namespace tavox::test {

using namespace std::chrono_literals;
using node::node::Cluster;
using node::node::Kind;
using node::node::Node;
using node::node::Running;
using Clock = std::chrono::steady_clock;

// Polls until the condition holds, at most `limit` (generous: a loaded
// machine only makes things slower).
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    auto until = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One entry of what a host was told, in order.
struct Told {
    // "hand", "settle", "forsaken", "members", "attach", "release", "cancel", "removed", "observe", "meet", "warn"
    std::string what = {};
    std::int64_t id = 0;
    core::outcome::Outcome outcome = {};
    std::vector<node::node::Member> members = {};
    node::events::Event event = {};
    std::string actor = {}, key = {};
    Clock::time_point at = {};
};

class Host final : public node::node::Host {
public:
    // Asks are answered at once unless the host is silent; a silent host
    // keeps them unanswered.
    std::atomic<bool> silent{false};
    // When set, every activation takes its key at the replicas and writes a
    // state, on these threads.
    std::optional<asio::any_io_executor> writes;
    // With `writes`: an ask is answered once its key's activation has taken
    // the key at the replicas, as a body would answer it; a take that fails
    // fails the asks waiting for it, and the activation ends.
    std::atomic<bool> takes{false};
    // A host whose loop is behind: the node task holds actor traffic back.
    std::atomic<bool> crowd{false};
    bool crowded() const override { return crowd; }

    void hand(const Node& node, core::mailbox::Command command) override {
        auto [actor, key] = std::visit([](auto& c) { return std::pair{c.actor, c.key}; }, command);
        ++handed;
        auto* d = std::get_if<core::mailbox::Deliver>(&command);
        if (d && d->reply && !silent && takes && writes) {
            bool now;
            {
                std::lock_guard lock(mutex_);
                now = taken_.contains({actor, key});
                if (!now) waiting_[{actor, key}].emplace_back(*d->reply, d->message);
            }
            if (now) reply(node, *d->reply, core::outcome::Value{d->message});
            start(node, actor, key);
        } else {
            start(node, actor, key);
            if (d && d->reply && !silent) reply(node, *d->reply, core::outcome::Value{d->message});
        }
        note(Told{.what = "hand", .actor = actor, .key = key});
    }
    void settle(std::int64_t id, core::outcome::Outcome outcome) override {
        note(Told{.what = "settle", .id = id, .outcome = std::move(outcome)});
    }
    void forsaken(std::int64_t id, core::outcome::Outcome outcome) override {
        note(Told{.what = "forsaken", .id = id, .outcome = std::move(outcome)});
    }
    void members(std::vector<node::node::Member> members) override {
        note(Told{.what = "members", .members = std::move(members)});
    }
    void meet(const Node& node, std::string actor) override {
        if (on_meet) on_meet(node, actor);
        note(Told{.what = "meet", .actor = std::move(actor)});
    }
    void attach(const Node& node, std::string actor, std::string key) override {
        start(node, actor, key);
        note(Told{.what = "attach", .actor = std::move(actor), .key = std::move(key)});
    }
    void release(std::string actor, std::string key) override {
        {
            std::lock_guard lock(mutex_);
            running_.erase({actor, key});
            taken_.erase({actor, key});
            if (node_) node_->detached(actor, key);
        }
        note(Told{.what = "release", .actor = std::move(actor), .key = std::move(key)});
    }
    void cancel(std::string_view actor, std::string_view key, const core::node::Target&) override {
        note(Told{.what = "cancel", .actor = std::string(actor), .key = std::string(key)});
    }
    void removed() override { note(Told{.what = "removed"}); }
    void warn(std::string text) override { note(Told{.what = "warn", .actor = std::move(text)}); }
    void observe(node::events::Event event) override { note(Told{.what = "observe", .event = std::move(event)}); }
    void store(const Node& node, node::replication::service::Storing request) override {
        node.ask(node::node::ask::Carried{
            request.id, std::unexpected(std::string("this system has no store, which a durable type needs: pass "
                                                    "store= to its ActorSystem"))});
    }

    std::function<void(const Node&, const std::string&)> on_meet;
    std::atomic<std::uint64_t> handed{0};

    std::vector<Told> told() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::set<std::pair<std::string, std::string>> running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    // Keys whose activation wrote its state.
    std::set<std::pair<std::string, std::string>> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // The outcome request `id` was settled with, if it was (or forsaken).
    std::optional<core::outcome::Outcome> settled(std::int64_t id) const {
        std::lock_guard lock(mutex_);
        auto it = settled_.find(id);
        if (it == settled_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t settled_count() const {
        std::lock_guard lock(mutex_);
        return settled_.size();
    }

private:
    // As the Python side does: an asker on this node is settled here.
    void reply(const Node& node, const core::node::Target& to, core::outcome::Outcome outcome) {
        auto* slot = std::get_if<core::node::Reply>(&to);
        if (slot && slot->node == node.id())
            settle(slot->id, std::move(outcome));
        else
            node.answer(to, std::move(outcome));
    }
    // Answers the asks that waited for the key's take.
    void took(const Node& node, const std::string& actor, const std::string& key,
              std::optional<std::string> failure) {
        std::vector<std::pair<core::node::Target, core::bytes::Bytes>> asks;
        {
            std::lock_guard lock(mutex_);
            if (auto it = waiting_.find({actor, key}); it != waiting_.end()) {
                asks = std::move(it->second);
                waiting_.erase(it);
            }
            if (!failure) {
                taken_.emplace(actor, key);
            } else if (running_.erase({actor, key})) {
                node.detached(actor, key);
            }
        }
        for (auto& [to, message] : asks) {
            if (failure)
                reply(node, to, core::outcome::Failed{actor, key, "the take failed", *failure});
            else
                reply(node, to, core::outcome::Value{std::move(message)});
        }
    }

    // An activation: it runs from here until the node releases its key.
    void start(const Node& node, const std::string& actor, const std::string& key) {
        std::lock_guard lock(mutex_);
        if (!node_) node_.emplace(node);
        if (!running_.emplace(actor, key).second) return;
        node.attached(actor, key);
        if (writes) asio::co_spawn(*writes, write(node, actor, key), asio::detached);
    }
    asio::awaitable<void> write(Node node, std::string actor, std::string key) {
        core::store::Pages initial, state;
        initial.emplace("v", core::bytes::Bytes(1, 1));
        state.emplace("v", core::bytes::Bytes(1, 2));
        auto taken = co_await node.activate(actor, key, std::move(initial));
        if (!taken || !*taken) {
            if (takes) took(node, actor, key, taken ? std::string("nothing was taken") : taken.error().message);
            co_return;
        }
        if (takes) took(node, actor, key, std::nullopt);
        auto ticket = (*taken)->ticket;
        auto done = co_await node.commit(actor, key, ticket, std::move(state), true);
        if (!done) co_return;
        std::lock_guard lock(mutex_);
        written_.emplace(std::move(actor), std::move(key));
    }
    void note(Told told) {
        told.at = Clock::now();
        std::lock_guard lock(mutex_);
        if (told.what == "settle" || told.what == "forsaken") settled_.insert_or_assign(told.id, told.outcome);
        log_.push_back(std::move(told));
    }

    mutable std::mutex mutex_;
    std::vector<Told> log_;
    std::map<std::int64_t, core::outcome::Outcome> settled_;
    std::set<std::pair<std::string, std::string>> running_, written_, taken_;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<core::node::Target, core::bytes::Bytes>>>
        waiting_;
    std::optional<Node> node_;
};

// A node of a test cluster on 127.0.0.1: quick gossip, no compression, and
// the membership timings the test needs (a raw peer answers no probe, so a
// test that keeps one as a member gives it long ones).
inline Cluster on_loopback(std::vector<std::string> seeds, std::chrono::seconds suspect_after,
                           std::chrono::seconds dead_after) {
    auto c = Cluster::at("127.0.0.1:0");
    c.seeds = std::move(seeds);
    c.heartbeat = 200ms;
    c.suspect_after = suspect_after;
    c.dead_after = dead_after;
    c.anti_entropy = 1s;
    c.graft_after = 200ms;
    c.shuffle_every = 5s;
    c.codecs = std::vector<net::compress::Name>{};
    return c;
}

// A node task a test started, with its host.
struct Started {
    std::shared_ptr<Host> host = std::make_shared<Host>();
    std::optional<Running> running;
    const Node& node() const { return running->node(); }
    std::string address() const { return *node().id().address; }
};

}  // namespace tavox::test
