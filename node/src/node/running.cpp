/*
 * Starts a member or a client and gives back the handle that controls it. The start builds the
 * endpoint, gathers the node's whole state in one Held, spawns the task that owns both, and then
 * waits for that task to report that it joined. From then on the handle acts on the task by queued
 * commands or by aborting it. Destroying or overwriting a handle aborts its task, so an orderly
 * end goes through leave, which sends its commands in a fixed order and waits for the task.
 */
#include "tavox/node/node/running.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "tavox/net/deadline.hpp"
#include "tavox/net/endpoint.hpp"
#include "tavox/net/notify.hpp"
#include "tavox/node/membership/directory.hpp"
#include "tavox/node/membership/service.hpp"
#include "tavox/node/node/run.hpp"
#include "tavox/node/node/unjoined.hpp"

namespace tavox::node::node {

namespace {

// What replication and handoff may put into one message: room is left for
// the envelope of a part.
std::uint64_t budget(std::uint64_t message) {
    constexpr std::uint64_t envelope = 65'536;
    // A limit of 1,048,576 leaves 983,040 bytes. A limit of 65,536 or less gives 0, where the
    // unsigned subtraction alone would wrap to a huge budget.
    return message > envelope ? message - envelope : 0;
}

net::endpoint::Config endpoint_config(const Cluster& c, bool member, net::pool::OnPeer on_peer,
                                      net::notify::Notify ready) {
    net::endpoint::Config config;
    config.name = c.name;
    // A client leaves bind at its default; the other settings are the same for both.
    if (member) config.bind = c.bind;
    config.advertise = c.advertise;
    config.tls = c.tls;
    config.codecs = c.codecs;
    config.limits = c.limits;
    config.min_bytes = c.min_bytes;
    config.address_map = c.address_map;
    config.on_failure = c.on_failure;
    config.on_peer = std::move(on_peer);
    config.ready = std::move(ready);
    return config;
}

}  // namespace

// Builds the state that the node task will own. reach->id must be set already, since every part
// that needs this node's identity takes it from there.
Held assemble(const Cluster& cluster, std::vector<Kind> kinds, std::shared_ptr<Host> host, bool member,
              std::shared_ptr<Reach> reach, Clocks clocks, std::optional<std::uint64_t> entropy) {
    const NodeId own = reach->id;
    placement::Counts counts;
    Kinds by_name;
    for (auto& kind : kinds) {
        counts.learn(kind.name, kind.replicas);
        // The name is copied first because the next line moves the kind, its name included. Of two
        // kinds with one name the later wins, both here and in the counts.
        auto name = kind.name;
        by_name.insert_or_assign(std::move(name), std::move(kind));
    }

    std::unique_ptr<membership::Members> members;
    if (member) {
        // A member announces the types it was given, and the record size is derived from the
        // message limit.
        core::membership::table::Types types;
        for (const auto& [name, _] : counts.all()) types.insert(name);
        members = std::make_unique<membership::service::Membership>(membership::service::Membership::new_(
            own, std::move(types), cluster.seeds, cluster.remove_after, cluster.heartbeat, cluster.suspect_after,
            cluster.dead_after, cluster.anti_entropy, cluster.graft_after, cluster.shuffle_every, cluster.active,
            cluster.passive, cluster.join_walk, cluster.passive_walk, entropy,
            membership::service::records_within(cluster.limits.message)));
    } else {
        // A client gets a directory made from the seeds and passes on no types and no membership
        // timings.
        members = std::make_unique<membership::directory::Directory>(
            membership::directory::Directory::new_(own, cluster.seeds));
    }

    replication::service::Replication replication(own, budget(cluster.limits.message), cluster.write_timeout,
                                                  cluster.leave_timeout, clocks.monotonic);
    // These fields are filled while members and replication are still locals, as both are moved
    // into Held below. Whoever already shares this Reach sees them too.
    reach->members.set(members->members());
    reach->writes = replication.writes();
    reach->message = cluster.limits.message;
    // Without an own id the placement follows the ring but plans no steps and keeps no keys.
    placement::Placement placement(member ? std::optional<NodeId>(own) : std::nullopt);
    handoff::service::Handoff handoff(own, budget(cluster.limits.message), cluster.backoff, cluster.leave_timeout,
                                      clocks.monotonic);

    // The monotonic clock is moved only here, after replication and handoff were given it. Outbox,
    // unkept and barred are each given a quarter of the sending limit, and waiting the whole of
    // it.
    return Held{
        .node = Node(std::move(reach)),
        .host = std::move(host),
        .members = std::move(members),
        .placement = std::move(placement),
        .counts = std::move(counts),
        .handoff = std::move(handoff),
        .routing = routing::service::Routing(own),
        .replication = std::move(replication),
        .kinds = std::move(by_name),
        .attached = {},
        .handed = std::nullopt,
        .pending = {},
        .waiting = routing::waiting::Waiting(routing::waiting::Waiting::default_capacity,
                                             net::limits::sending_limit(cluster.limits)),
        .sent = routing::sent::Sent(),
        .write_timeout = cluster.write_timeout,
        .grace = cluster.grace(),
        .heartbeat = cluster.heartbeat,
        .minority_since = std::nullopt,
        .may_own = true,
        .removed_reported = false,
        .member = member,
        .listed = {},
        .clock = std::move(clocks.monotonic),
        .coarse = std::move(clocks.coarse),
        .outbox = Outbox(net::limits::sending_limit(cluster.limits) / 4),
        .unkept = Unkept(net::limits::sending_limit(cluster.limits) / 4),
        .keeping = core::hold::Keeping(own, core::hold::counted(cluster.hold())),
        .granting = core::hold::Granting(own, cluster.hold()),
        .barred = core::hold::Barred(Unkept::limit, net::limits::sending_limit(cluster.limits) / 4),
    };
}

// The task is exchanged for nullopt because a moved-from optional stays engaged: a plain move
// would let the destructor of the source call abort on a moved-from task.
Running::Running(Running&& other) noexcept
    : listener_(std::move(other.listener_)),
      leave_timeout_(other.leave_timeout_),
      node_(other.node_),
      task_(std::exchange(other.task_, std::nullopt)) {}

Running& Running::operator=(Running&& other) noexcept {
    // Without this check a self-move would abort the handle's own task.
    if (this != &other) {
        // The task held so far is stopped first, since no handle would be left to stop it later.
        if (task_) task_->abort();
        listener_ = std::move(other.listener_);
        leave_timeout_ = other.leave_timeout_;
        node_ = other.node_;
        task_ = std::exchange(other.task_, std::nullopt);
    }
    return *this;
}

Running::~Running() {
    // A destructor cannot co_await, so this does not wait for the task to end; crash and leave do.
    if (task_) task_->abort();
}

asio::awaitable<std::expected<Running, Unstarted>> Running::start(Cluster cluster, std::vector<Kind> kinds,
                                                                  std::shared_ptr<Host> host, bool member) {
    auto ex = co_await asio::this_coro::executor;
    // The node task sleeps on one notification: the endpoint gives it, and
    // the ear hands on each ring of the bell, which every queued command
    // rings. The queue's own notification is never awaited.
    net::notify::Notify ready;
    // The bell is shared by the peer callback, the reach and the node task, so each of them can
    // hold it beyond this function.
    auto bell = Bell::make();
    if (!bell) co_return std::unexpected(Unstarted{std::move(bell.error())});
    auto ear = Ear::make(ex, **bell, ready);
    if (!ear) co_return std::unexpected(Unstarted{std::move(ear.error())});
    auto [commands, receiver] = net::channel::make<Ask>();
    // The pool keeps the callback for its life; holding the queue weakly, it
    // does not keep the queue open.
    auto on_peer = std::make_shared<std::function<void(net::pool::Peer)>>(
        [weak = commands.weak(), bell = *bell](net::pool::Peer peer) {
            // The bell rings only after the command was queued, so the woken task finds it. If the
            // queue is gone or refuses the command, nothing rings.
            if (auto strong = weak.upgrade(); strong && strong->send(ask::Contact{std::move(peer)})) bell->ring();
        });
    // Each failed dial to a seed is kept for the warnings of a start that
    // has not joined, and goes on to whoever else is told.
    auto tried = std::make_shared<unjoined::Tried>(cluster.seeds);
    // The capture is evaluated before the assignment, so told is the callback that was set before
    // and not this one, which would call itself without end. The endpoint takes on_failure from
    // the cluster, so this has to come before its start.
    cluster.on_failure = std::make_shared<std::function<void(const std::string&, const std::string&)>>(
        [tried, told = cluster.on_failure](const std::string& address, const std::string& reason) {
            tried->failed(address, reason);
            if (told) (*told)(address, reason);
        });
    auto started = co_await net::endpoint::Endpoint::start(endpoint_config(cluster, member, on_peer, ready));
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto endpoint = std::move(*started);
    // The id comes from the started endpoint, which is why the reach and all that assemble builds
    // must wait until here.
    const NodeId own = endpoint.sender().node();
    if (endpoint.exposed() && !cluster.tls)
        host->warn(fmt::format(
            "this node listens on {} without TLS: whoever reaches that address can join the cluster as a member "
            "and read what its nodes send; keep it on a network only the cluster's nodes reach, or set tls",
            endpoint.listening()->address().to_string()));

    auto [report, reported] = net::oneshot::make<std::expected<void, std::string>>();
    auto reach = std::make_shared<Reach>();
    reach->id = own;
    reach->commands = commands;
    reach->bell = *bell;
    reach->pool = endpoint.sender().pool();
    // This Node shares the reach with the one inside Held, so what assemble fills in afterwards is
    // visible through the handle as well.
    Node node(reach);
    // A second reference for the warnings below, as host itself is moved into Held on the next
    // line.
    auto warner = host;
    Held held = assemble(cluster, std::move(kinds), std::move(host), member, reach, {});
    Periods periods{cluster.heartbeat, cluster.graft_after, cluster.shuffle_every, cluster.anti_entropy};
    // Has to be taken before the endpoint is moved into the task.
    auto listener = endpoint.accept();
    auto task = net::spawn::spawn(ex, run(std::move(endpoint), std::move(held), periods, std::move(report),
                                          std::move(receiver), ready, std::move(*bell), std::move(*ear)));
    // From here the handle owns the task: if the join fails or this coroutine is destroyed while
    // it waits, the destructor aborts it.
    Running running(std::move(listener), cluster.leave_timeout, std::move(node), std::move(task));
    // The handle's sender stays with the node task (in its state), so the
    // queue lives as long as the task.
    commands = {};

    // A start keeps trying until it joins, and says so at a slowing pace
    // (the caller bounds the wait, if it will).
    const auto began = net::deadline::Clock::now();
    auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(unjoined::first_warning);
    // Three layers: the outer optional is empty when the pause ran out, the middle one when the
    // task dropped its sender without a word, and the expected holds the outcome of the join.
    std::optional<std::optional<std::expected<void, std::string>>> answered;
    while (!(answered = co_await net::deadline::within(pause, reported.recv()))) {
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(net::deadline::Clock::now() - began);
        // Without seeds there are no dials to tell of, so the wait goes on silently.
        if (!cluster.seeds.empty()) warner->warn(tried->text(member, waited));
        pause = unjoined::Tried::next(std::chrono::duration_cast<std::chrono::seconds>(pause));
    }
    warner.reset();
    auto& joined = *answered;
    if (!joined) co_return std::unexpected(Unstarted{"the node stopped before it joined"});
    if (!*joined) co_return std::unexpected(Unstarted{std::move(joined->error())});
    co_return std::move(running);
}

// Asks the task for the handed entities and waits up to the leave timeout. An empty list may also
// mean that the task ended without an answer.
asio::awaitable<std::vector<Entity>> Running::handed() const {
    auto [tx, rx] = net::oneshot::make<std::vector<Entity>>();
    node_.ask(ask::Handed{std::move(tx)});
    auto answered = co_await net::deadline::within(leave_timeout_, rx.recv());
    if (answered) co_return answered->value_or(std::vector<Entity>{});
    // After the timeout Owed is sent and the same receiver is awaited again, now without a limit,
    // so this returns only once the task answers or drops the sender.
    node_.ask(ask::Owed{});
    auto owed = co_await rx.recv();
    co_return owed.value_or(std::vector<Entity>{});
}

// Takes the handle by value, so it lives until the task is done. The handle must still have its
// task; a moved-from one has none.
asio::awaitable<void> Running::leave(Running running) {
    running.node_.ask(ask::Leave{});
    running.node_.ask(ask::Depart{});
    (void)co_await running.handed();
    // Stop waits until handed has returned, so it cannot overtake the handing over.
    running.node_.ask(ask::Stop{});
    co_await running.task_->done();
}

// Ends the task without any of the leaving commands, then waits for it and for the listener, if
// there is one.
asio::awaitable<void> Running::crash(Running running) {
    running.task_->abort();
    co_await running.task_->done();
    if (running.listener_) co_await running.listener_->done();
}

}  // namespace tavox::node::node
