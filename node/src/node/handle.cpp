/*
 * Turns calls on a Node handle into commands for the node task, queued on the shared reach and
 * announced by its bell. Messages, starts and answers are measured against the message limit
 * first, on the caller's side. Calls that need a result pair their command with a oneshot channel
 * and return a coroutine that waits on it. The member list and the count of pending asks are read
 * straight from the reach, where the node task's flush publishes them.
 */
#include "tavox/node/node/handle.hpp"

#include <fmt/format.h>

#include "tavox/core/overload.hpp"

namespace tavox::node::node {

namespace {

Failure stopped(std::string_view actor, std::string_view key) {
    return Failure{Failure::Kind::unavailable, fmt::format("{}/{}: this node has stopped", actor, key)};
}

// The answer, or `closed` when the node task dropped the reply unanswered.
template <class T>
asio::awaitable<T> answered(net::oneshot::Receiver<T> rx, T closed) {
    // An empty value means the sender went away without answering. Both parameters are taken by
    // value, so they live in the coroutine frame until it resumes.
    auto value = co_await rx.recv();
    co_return value ? std::move(*value) : std::move(closed);
}

}  // namespace

void Node::ask(Ask command) const {
    // Queued first, rung second: the task that wakes must find the command. A refused command
    // rings nothing, and the caller is not told here.
    if (reach_->commands.send(std::move(command)) && reach_->bell) reach_->bell->ring();
}

std::expected<void, std::string> Node::route(Command command) const {
    auto size = routing::wire::routed_size(command, reach_->id);
    // The limit applies wherever the key lives, since the owner is not known yet. With a limit of
    // 1000, a command of 1000 bytes passes and one of 1001 is refused before it is queued.
    if (size > reach_->message) {
        auto [actor, key] = routing::wire::entity(command);
        bool deliver = std::holds_alternative<core::mailbox::Deliver>(command);
        return std::unexpected(fmt::format("{} {}/{} takes {} bytes between two nodes, over limits.message of {}",
                                           deliver ? "the message to" : "the initial state of", actor, key, size,
                                           reach_->message));
    }
    // Success from here on means only that the size passed. A later failure goes to the reply
    // target or to the host's observer.
    ask(ask::Route{std::move(command)});
    return {};
}

std::expected<void, std::string> Node::start(std::string actor, std::string key, std::optional<Bytes> state) const {
    return route(core::mailbox::Start{std::move(actor), std::move(key), std::move(state)});
}

std::expected<void, std::string> Node::deliver(std::string actor, std::string key, Bytes message,
                                               std::optional<Target> reply, core::chain::Chain chain) const {
    return route(
        core::mailbox::Deliver{std::move(actor), std::move(key), std::move(message), std::move(reply), std::move(chain)});
}

void Node::answer(Target target, Outcome outcome) const {
    // Only a reply slot is measured. An answer over the limit is replaced, not dropped, so the
    // asker still gets an outcome.
    if (auto* slot = std::get_if<core::node::Reply>(&target)) {
        auto size = routing::wire::answer_size(slot->id, outcome);
        if (size > reach_->message)
            outcome = core::outcome::TooLarge{fmt::format(
                "the answer takes {} bytes between two nodes, over limits.message of {}", size, reach_->message)};
    }
    ask(ask::Answer{std::move(target), std::move(outcome)});
}

void Node::settled(std::int64_t id) const {
    // With no ask pending on another node there is nothing to clear, so the node task is not
    // woken.
    if (reach_->pending.load(std::memory_order_relaxed) != 0) ask(ask::Settled{id});
}

void Node::cancel(std::string actor, std::string key, Target request) const {
    ask(ask::Cancel{std::move(actor), std::move(key), std::move(request)});
}

void Node::release(std::string actor, std::string key, std::uint64_t activation) const {
    ask(ask::Release{std::move(actor), std::move(key), activation});
}

void Node::attached(std::string actor, std::string key) const {
    ask(ask::Attached{std::move(actor), std::move(key)});
}

void Node::detached(std::string actor, std::string key) const {
    ask(ask::Detached{std::move(actor), std::move(key)});
}

// The list as last published, which may trail a change the task has yet to flush.
std::vector<Member> Node::members() const { return reach_->members.get(); }

// The command is sent at once; the coroutine owns only the receiver, so
// nothing it awaits depends on the handle that made it.
asio::awaitable<Placed> Node::placed(std::string actor, std::string key) const {
    auto [tx, rx] = net::oneshot::make<Placed>();
    ask(ask::Locate{std::move(tx), std::move(actor), std::move(key)});
    return answered(std::move(rx), Placed{});
}

asio::awaitable<std::vector<core::replication::replica::Kept>> Node::stored() const {
    using Kept = std::vector<core::replication::replica::Kept>;
    auto [tx, rx] = net::oneshot::make<Kept>();
    ask(ask::Inspect{std::move(tx)});
    // A dropped reply gives an empty list here, not a failure as in activate.
    return answered(std::move(rx), Kept{});
}

asio::awaitable<Taken> Node::activate(std::string actor, std::string key, std::optional<Pages> initial) const {
    auto [tx, rx] = net::oneshot::make<Taken>();
    // Built before the command, which moves actor and key away.
    Taken closed = std::unexpected(stopped(actor, key));
    ask(ask::Activate{std::move(tx), std::move(actor), std::move(key), std::move(initial)});
    return answered(std::move(rx), std::move(closed));
}

asio::awaitable<Done> Node::commit(std::string actor, std::string key, std::uint64_t activation, Pages pages,
                                   bool active) const {
    auto [tx, rx] = net::oneshot::make<Done>();
    Done closed = std::unexpected(stopped(actor, key));
    // Queued before the coroutine first runs, so discarding the awaitable does not take the write
    // back.
    ask(ask::Commit{std::move(tx), std::move(actor), std::move(key), activation, std::move(pages), active});
    return answered(std::move(rx), std::move(closed));
}

asio::awaitable<Done> Node::delete_(std::string actor, std::string key, std::uint64_t activation, bool active) const {
    auto [tx, rx] = net::oneshot::make<Done>();
    Done closed = std::unexpected(stopped(actor, key));
    ask(ask::Delete{std::move(tx), std::move(actor), std::move(key), activation, active});
    return answered(std::move(rx), std::move(closed));
}

}  // namespace tavox::node::node
