// Entering and leaving a cluster: the start task and what the loop does with
// its outcome, the address map hook, the graceful or aborting leave, and the
// record's shut-down.
#include "node/cluster/joined.hpp"

#include <mutex>
#include <unordered_set>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <tavox/core/quote.hpp>
#include <tavox/net/deadline.hpp>
#include <tavox/net/oneshot.hpp>

#include "actor.hpp"
#include "callback.hpp"
#include "errors.hpp"
#include "node/cluster/bridge.hpp"
#include "node/mod.hpp"
#include "owned.hpp"

namespace tavox::py::node::cluster {

namespace {

using tavox::node::node::Running;
using Started = std::expected<Running, tavox::node::node::Unstarted>;
using NodeShare = owned::Share<Node>;

// How long the transport waits for the address map before it dials the
// address it was given.
constexpr auto mapping_within = std::chrono::seconds(5);

// The user's address map, called on the loop for each address about to be dialled.
struct Mapping {
    owned::Owned callable;
    std::shared_ptr<inbox::Bell> bell;
};

// The seeds whose failure to connect is still news: all of them until the
// start ends, when the membership takes over saying what became of a node.
struct Unwarned {
    std::mutex mutex;
    std::unordered_set<std::string> seeds;
};

// Each dial that failed (no connection, or a break at TLS or at the hello
// exchange) is written to the logger "tavox" on the loop. The first failure
// of a seed while the node starts is a WARNING, with the address and the
// reason: a start whose every seed is unreachable or refuses it goes on
// trying, and this is where the user reads why. Everything else is DEBUG: a
// member that went away is reported by the membership (suspect, dead, left),
// and a dial to an address that a node which left no longer listens on is no
// news.
net::pool::OnFailure failures(const std::shared_ptr<inbox::Bell>& bell, std::shared_ptr<Unwarned> unwarned) {
    return std::make_shared<std::function<void(const std::string&, const std::string&)>>(
        [unwarned, bell = std::weak_ptr(bell)](const std::string& address, const std::string& reason) {
            bool warn;
            {
                std::lock_guard lock(unwarned->mutex);
                warn = unwarned->seeds.erase(address) > 0;
            }
            auto strong = bell.lock();
            if (!strong) return;
            // The address may be one a peer named, and the reason may hold
            // what a peer said: neither can break the line.
            strong->push([address = core::quote::token(address), reason = core::quote::escape(reason), warn] {
                nb::module_::import_("logging")
                    .attr("getLogger")("tavox")
                    .attr(warn ? "warning" : "debug")("could not connect to %s: %s", address, reason);
            });
        });
}

asio::awaitable<std::string> dialed(std::shared_ptr<Mapping> mapping, std::string address) {
    auto [tx, rx] = net::oneshot::make<std::string>();
    auto sender = std::make_shared<net::oneshot::Sender<std::string>>(std::move(tx));
    mapping->bell->push([mapping, address, sender] {
        std::string to = address;
        try {
            nb::object answer = nb::handle(mapping->callable.get())(address);
            if (PyUnicode_Check(answer.ptr())) to = nb::cast<std::string>(answer);
        } catch (nb::python_error&) {
            // The hook never fails the dial: the address itself is dialled.
        }
        sender->send(std::move(to));
    });
    auto answered = co_await net::deadline::within(mapping_within, rx.recv());
    if (answered && *answered) co_return std::move(**answered);
    co_return address;
}

// The loop's half of the start.
void started(Started result, const std::shared_ptr<Joined>& joined, const std::shared_ptr<Node>& node,
             nb::handle future, nb::handle owner) {
    if (callback::done(future)) {
        node->joined_now(false);
        return;  // the result goes, and a started node with it
    }
    if (!result) {
        node->joined_now(false);
        const auto& why = result.error();
        nb::str text(why.text.c_str(), why.text.size());
        // This machine would not listen on the bind address: no cluster refused the node.
        nb::int_ code(why.listening.value());
        nb::object raised =
            why.listening ? nb::steal(PyObject_CallFunctionObjArgs(PyExc_OSError, code.ptr(), text.ptr(), nullptr))
                          : nb::steal(PyObject_CallOneArg(errors::refused(), text.ptr()));
        if (!raised) throw nb::python_error();
        future.attr("set_exception")(raised);
        return;
    }
    Handle handle = result->node();
    {
        std::lock_guard lock(joined->node_mutex);
        if (!joined->node) joined->node = handle;
    }
    {
        std::lock_guard lock(joined->running_mutex);
        joined->running = std::move(*result);
    }
    {
        std::lock_guard lock(node->identity.mutex);
        node->identity.value = handle.id();
    }
    auto members = handle.members();
    {
        std::lock_guard lock(node->members.mutex);
        node->members.value = std::move(members);
    }
    {
        std::lock_guard lock(node->catalog.table.mutex);
        node->catalog.table.value.untold();
        for (const auto& def : node->catalog.table.value.kinds()) {
            handle.ask(tavox::node::node::ask::Learn{kind(*def)});
            node->catalog.table.value.tell(def);
        }
        for (const auto& name : node->catalog.table.value.abandoned())
            handle.ask(tavox::node::node::ask::GiveUp{name});
    }
    node->joined_now(true);
    future.attr("set_result")(owner);
    if (node->persistence.store_object.is_valid() && !node->persistence.store_object.is_none()) {
        // Beside the node's work, the package checks that its store is the
        // database the rest of the cluster keeps its records in; the check
        // never fails the start.
        try {
            nb::module_::import_("tavox._shared").attr("check")(owner, node->persistence.store_object);
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("checking the store of a node that joined");
        }
    }
}

// The loop's half of a leave.
void left(const std::shared_ptr<Joined>& joined, const std::shared_ptr<Node>& node, nb::handle exit) {
    shutdown(*joined);
    {
        std::lock_guard lock(node->slot.mutex);
        if (node->slot.value == joined) node->slot.value.reset();
    }
    if (!exit) {
        node->rejoin();
        return;
    }
    node->over(exit);
}

}  // namespace

Joined::~Joined() { shutdown(*this); }

std::optional<Handle> Joined::published() {
    std::lock_guard lock(node_mutex);
    return node;
}

void shutdown(Joined& joined) {
    std::optional<net::spawn::Handle> start;
    {
        std::lock_guard lock(joined.start_mutex);
        start = std::exchange(joined.start, std::nullopt);
    }
    if (start) start->abort();
    std::shared_ptr<runtime::Threads> threads;
    {
        std::lock_guard lock(joined.threads_mutex);
        threads = std::move(joined.threads);
    }
    // The last share shuts the run time down here, without waiting for its tasks.
}

void enter(const std::shared_ptr<Node>& node, Config config, nb::handle address_map, nb::handle loop,
           nb::handle future, nb::handle owner, bool hosting) {
    std::vector<tavox::node::node::Kind> kinds;
    {
        std::lock_guard lock(node->catalog.table.mutex);
        for (const auto& def : node->catalog.table.value.kinds()) kinds.push_back(kind(*def));
    }
    auto threads =
        node->threads ? node->threads : runtime::Threads::start(std::nullopt);
    auto bell = inbox::open(loop);
    // What the node task may hand the loop before it waits for the loop.
    auto host = bridge(node, bell, net::limits::sending_limit(config.limits) / 4);
    auto unwarned = std::make_shared<Unwarned>();
    unwarned->seeds.insert(config.seeds.begin(), config.seeds.end());
    config.on_failure = failures(bell, unwarned);
    if (address_map) {
        auto mapping = std::make_shared<Mapping>(Mapping{owned::Owned::borrow(address_map.ptr()), bell});
        config.address_map = std::make_shared<std::function<asio::awaitable<std::string>(std::string)>>(
            [mapping](std::string address) { return dialed(mapping, std::move(address)); });
    }
    auto joined = std::make_shared<Joined>(threads->spawner(), bell, threads);
    auto task = [](Config config, std::vector<tavox::node::node::Kind> kinds,
                   std::shared_ptr<tavox::node::node::Host> host, bool hosting, std::shared_ptr<Joined> joined,
                   std::shared_ptr<Unwarned> unwarned, NodeShare node, owned::Owned future,
                   owned::Owned owner) -> asio::awaitable<void> {
        auto result = co_await Running::start(std::move(config), std::move(kinds), std::move(host), hosting);
        {
            std::lock_guard lock(unwarned->mutex);
            unwarned->seeds.clear();
        }
        auto bell = joined->bell;
        bell->push([result = std::make_shared<Started>(std::move(result)), joined = std::move(joined),
                    node = std::move(node), future = std::move(future), owner = std::move(owner)]() mutable {
            started(std::move(*result), joined, node.get(), nb::handle(future.get()), nb::handle(owner.get()));
        });
    };
    auto handle = joined->spawner.spawn(task(std::move(config), std::move(kinds), std::move(host), hosting, joined,
                                             std::move(unwarned), NodeShare(node), owned::Owned::borrow(future.ptr()),
                                             owned::Owned::borrow(owner.ptr())));
    {
        std::lock_guard lock(joined->start_mutex);
        joined->start = std::move(handle);
    }
    std::lock_guard lock(node->slot.mutex);
    node->slot.value = std::move(joined);
}

void leave(const std::shared_ptr<Joined>& joined, const std::shared_ptr<Node>& node, bool abort, nb::handle exit) {
    std::optional<Running> running;
    {
        std::lock_guard lock(joined->running_mutex);
        running = std::exchange(joined->running, std::nullopt);
    }
    if (!running) {
        left(joined, node, exit);
        return;
    }
    auto task = [](Running running, bool abort, std::shared_ptr<Joined> joined, NodeShare node,
                   owned::Owned exit) -> asio::awaitable<void> {
        if (abort) {
            co_await Running::crash(std::move(running));
        } else {
            co_await Running::leave(std::move(running));
        }
        auto bell = joined->bell;
        bell->push([joined = std::move(joined), node = std::move(node), exit = std::move(exit)] {
            left(joined, node.get(), nb::handle(exit.get()));
        });
    };
    joined->spawner.spawn(task(std::move(*running), abort, joined, NodeShare(node),
                               exit ? owned::Owned::borrow(exit.ptr()) : owned::Owned()));
}

tavox::node::node::Kind kind(const actor::Definition& def) {
    tavox::node::node::Kind k;
    k.name = def.name;
    const auto& o = def.options;
    if (o.write_timeout) k.write_timeout = o.write_timeout->chrono();
    if (o.durable) {
        if (std::holds_alternative<actor::Through>(*o.durable)) {
            k.durable = core::replication::owner::EveryWrite{};
        } else {
            k.durable = std::get<core::backoff::Duration>(*o.durable).chrono();
        }
    }
    k.replicas = o.replicas;
    k.pinned = o.pinned;
    k.write = core::replication::owner::Level(std::uint8_t(o.write));
    return k;
}

}  // namespace tavox::py::node::cluster
