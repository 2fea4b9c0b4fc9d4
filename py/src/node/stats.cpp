/*
 * Builds the package's `Stats` and `Activation` objects from the node's current counters. Both
 * functions go through `queries::checked` first, then walk the activations the intake lists and
 * copy plain numbers and strings out of them before building the Python objects. The counts are
 * read one after another and not under one lock, so they may differ by what happened in between.
 */
#include "node/stats.hpp"

#include <algorithm>
#include <map>

#include <nanobind/stl/string.h>
#include <tavox/net/pool/pool.hpp>
#include <tavox/node/node/handle.hpp>
#include <tavox/node/replication/service/replication.hpp>

#include "node/activation/mod.hpp"
#include "node/cluster/entered.hpp"
#include "node/mod.hpp"
#include "node/queries.hpp"

namespace tavox::py::node::stats {

namespace {

// `most_queued` is the longest single backlog among the activations of a type: backlogs of 2 and 5
// give count 2, queued 7 and most_queued 5.
struct Activations {
    std::uint64_t count = 0, queued = 0, most_queued = 0;
};

}  // namespace

nb::object snapshot(Node& node) {
    queries::checked(node);
    std::map<std::string, Activations> tallies;
    {
        std::lock_guard lock(node.catalog.table.mutex);
        // Naming a kind creates its zero tally, so a type without activations is still reported.
        // The lock covers just this copying of names.
        for (const auto& d : node.catalog.table.value.kinds()) tallies[d->name];
    }
    for (auto& act : node.intake.census()) {
        auto& a = activation::get(act);
        std::uint64_t queued = activation::backlog(act);
        auto& t = tallies[a.actor];
        ++t.count;
        t.queued += queued;
        t.most_queued = std::max(t.most_queued, queued);
    }
    std::size_t in_flight = node.replies.pending();
    // A joined node reads what its transport and its replication count; one
    // without a cluster counts the writes its local store took.
    std::uint64_t confirmed = node.persistence.written.load(), failed = node.persistence.refused.load();
    net::pool::Traffic traffic;
    if (auto entered = node.cluster()) {
        const auto& reach = *entered->node.reach();
        if (reach.writes) {
            // These replace the local counts read above and are not added to them; where the node
            // has no replication counters, the local ones stay.
            confirmed = reach.writes->writes_confirmed.load(std::memory_order_relaxed);
            failed = reach.writes->writes_failed.load(std::memory_order_relaxed);
        }
        if (reach.pool) traffic = reach.pool->traffic();
    }
    nb::module_ tavox = nb::module_::import_("tavox");
    nb::object actor_stats = tavox.attr("ActorStats");
    nb::dict actors;
    // The map is ordered, so the types come out sorted by name.
    for (const auto& [name, t] : tallies) actors[nb::str(name.c_str())] = actor_stats(t.count, t.queued, t.most_queued);
    nb::dict kwargs;
    kwargs["actors"] = actors;
    kwargs["asks_in_flight"] = in_flight;
    kwargs["writes_confirmed"] = confirmed;
    kwargs["writes_failed"] = failed;
    kwargs["connections"] = traffic.connections;
    kwargs["bytes_sent"] = traffic.written;
    kwargs["bytes_received"] = traffic.read;
    return tavox.attr("Stats")(**kwargs);
}

nb::tuple listing(Node& node) {
    queries::checked(node);
    struct Row {
        std::string actor, key;
        double started;
        std::size_t waiting;
    };
    std::vector<Row> rows;
    for (auto& act : node.intake.census()) {
        auto& a = activation::get(act);
        // A negative start time is shown as 0, the epoch.
        rows.push_back({a.actor, a.key, std::max(0.0, a.started), activation::backlog(act)});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
        // The type decides first and the key only between equal types: (a, z) comes before (b, a).
        return std::tie(x.actor, x.key) < std::tie(y.actor, y.key);
    });
    nb::object cls = nb::module_::import_("tavox").attr("Activation");
    nb::module_ datetime = nb::module_::import_("datetime");
    nb::object fromtimestamp = datetime.attr("datetime").attr("fromtimestamp");
    nb::object utc = datetime.attr("timezone").attr("utc");
    nb::list out;
    for (const auto& r : rows) out.append(cls(r.actor, r.key, fromtimestamp(r.started, utc), r.waiting));
    return nb::tuple(out);
}

}  // namespace tavox::py::node::stats
