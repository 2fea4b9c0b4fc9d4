#include "tavox/core/replication/owner.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "tavox/core/quote.hpp"
#include "tavox/core/replication/parts.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/core/broken.hpp"

namespace tavox::core::replication::owner {

using namespace messages;

namespace {

using core::overload::Overload;

// Whether a fetched part stays within one part's budget and within the
// announced length of every page it brings.
bool fits(const Sizes& announced, const PageMap& fetched, const PageMap& part, std::uint64_t budget) {
    std::uint64_t cost = 0;
    for (const auto& [name, bytes] : part) {
        cost = parts::plus(cost, parts::plus(name.size() + parts::piece_overhead, bytes.size()));
        auto size = std::find_if(announced.begin(), announced.end(), [&](const auto& s) { return s.first == name; });
        if (size == announced.end()) return false;
        auto have = fetched.find(name);
        std::uint64_t had = have == fetched.end() ? 0 : have->second.size();
        if (parts::plus(had, bytes.size()) > size->second) return false;
    }
    return cost <= budget;
}

PageMap without_active(PageMap pages) {
    pages.erase(std::string(active_page));
    return pages;
}

}  // namespace

std::string debug(const Outcome& outcome) {
    return std::visit(Overload{
                          [](const Activated& a) {
                              std::string state = "{";
                              for (const auto& [name, bytes] : a.state) {
                                  if (state.size() > 1) state += ", ";
                                  state += fmt::format("{}: {} bytes", quote::quote(name), bytes.size());
                              }
                              state += "}";
                              return fmt::format("Activated {{state: {}, created: {}}}", state, a.created);
                          },
                          [](const Missing&) { return std::string("Missing"); },
                          [](const Saved&) { return std::string("Saved"); },
                          [](const Fenced&) { return std::string("Fenced"); },
                          [](const Insufficient&) { return std::string("Insufficient"); },
                      },
                      outcome);
}

std::optional<Stamp> latest_of(const std::map<NodeId, Promised>& promises) {
    std::optional<Stamp> latest;
    for (const auto& [_, p] : promises) {
        if (p.accepted && (!latest || Stamp::before(*latest, *p.accepted))) latest = p.accepted;
    }
    return latest;
}

std::uint64_t write_quorum(Level level, std::uint64_t n) {
    switch (level) {
        case Level::one: return 1;
        case Level::majority: return n / 2 + 1;
        case Level::all: return n;
    }
    return n;
}

// A take under "all" hears every replica: a write that failed part way may
// be on one replica and not on another, and a take that read one of them
// alone could write an older state over what a take after the failure had
// read and answered from. Its write-back needs every replica anyway, so
// hearing them all costs the key no availability.
std::uint64_t read_quorum(Level level, std::uint64_t n) {
    switch (level) {
        case Level::one: return 1;
        case Level::majority: return n / 2 + 1;
        case Level::all: return n;
    }
    return n;
}

Owner Owner::new_(std::string actor, std::string key, NodeId node, std::vector<NodeId> replicas, Level level,
                  std::uint64_t budget, std::uint64_t round, Durable durable) {
    Owner o;
    o.actor = std::move(actor);
    o.key = std::move(key);
    o.write_quorum = owner::write_quorum(level, replicas.size());
    o.read_quorum = owner::read_quorum(level, replicas.size());
    o.replicas = std::move(replicas);
    o.epoch = Epoch{round, std::move(node)};
    o.round = round;
    o.durable = durable;
    o.budget = budget;
    return o;
}

bool Owner::replica(const NodeId& node) const {
    return std::find(replicas.begin(), replicas.end(), node) != replicas.end();
}

std::optional<TooLarge> Owner::check(const PageMap& pages) const {
    for (const auto& [name, _] : pages) {
        // The name and its piece overhead must leave room for one byte of data.
        if (name.size() > budget || budget - name.size() < parts::piece_overhead + 1) {
            return TooLarge{fmt::format(
                "{}/{}: the field {} has a name of {} bytes, which leaves no room for its data in the {} bytes a "
                "message has for the state; raise `Limits.message` on every node and client",
                actor, key, quote::quote(name), name.size(), budget)};
        }
    }
    // Replicas take no write in more parts, and its changes never need more.
    if (auto n = parts::plan(parts::sizes(pages), budget).size(); n > parts::part_limit) {
        return TooLarge{fmt::format(
            "{}/{}: the state needs {} parts of the {} bytes a message has for the state, more than the {} a "
            "key's state may take; raise `Limits.message` on every node and client",
            actor, key, n, budget, parts::part_limit)};
    }
    return std::nullopt;
}

Sends Owner::prepare(std::optional<PageMap> initial, std::uint64_t count, Lookup lookup,
                     std::optional<Pending> pending) {
    round += 1;
    epoch.round = round;
    decided = false;
    counted = count;
    phase = Preparing{std::move(initial), std::move(pending), std::move(lookup), {}, count};
    Sends out;
    for (const auto& r : replicas) out.push_back({r, Prepare{actor, key, epoch}});
    return out;
}

std::expected<Sends, TooLarge> Owner::activate(std::optional<PageMap> initial, std::uint64_t count) {
    if (initial) {
        if (auto refused = check(*initial)) return std::unexpected(std::move(*refused));
    }
    renew.reset();
    return prepare(std::move(initial), count, Wanted{}, std::nullopt);
}

std::expected<Sends, TooLarge> Owner::save(PageMap pages) {
    pages.insert_or_assign(std::string(active_page), bytes::Bytes{});
    return next(std::move(pages));
}

std::expected<Sends, TooLarge> Owner::next(PageMap pages) {
    if (auto refused = check(pages)) return std::unexpected(std::move(*refused));
    if (waiting(Write{pages})) return Sends{};
    if (auto count = std::exchange(renew, std::nullopt); count || !decided) {
        return prepare(std::nullopt, count.value_or(counted), Loaded{}, Pending{Write{std::move(pages)}});
    }
    return following(std::move(pages));
}

// A write that comes while a renewal round still gathers promises takes the
// place of the write waiting in it: its epoch is not decided yet, and only
// the decision finds whether another owner wrote meanwhile.
bool Owner::waiting(Pending write) {
    if (renew || !preparing()) return false;
    auto& p = std::get<Preparing>(*phase);
    if (!p.pending) return false;
    p.pending = std::move(write);
    return true;
}

Sends Owner::delete_() {
    if (waiting(Delete{})) return {};
    if (auto count = std::exchange(renew, std::nullopt); count || !decided) {
        return prepare(std::nullopt, count.value_or(counted), Loaded{}, Pending{Delete{}});
    }
    version += 1;
    return write(tombstone(), std::nullopt, nullptr, std::nullopt, durable.has_value());
}

Sends Owner::following(PageMap pages) {
    if (!last) broken::invariant("a write before the activation");
    version += 1;
    Stamp base = last->stamp;
    PageMap previous = last->pages;
    return write(std::move(pages), base, &previous, std::nullopt, durable.has_value());
}

std::uint64_t Owner::after(const Stamp& base) const {
    // A member may have written a version no owner could follow. Stamps are
    // ordered by their epoch first, so under a later epoch the versions may
    // start again rather than reach the top of their range.
    if (base.version + 1 >= round_limit && Epoch::lower(base.epoch, epoch)) return 1;
    return base.version + 1;
}

Effects Owner::commit(PageMap pages, std::optional<Stamp> base, bool created, bool store) {
    std::optional<PageMap> previous;
    if (base) {
        version = after(*base);
        previous = pages;
    } else {
        version = 1;
    }
    pages.insert_or_assign(std::string(active_page), bytes::Bytes{});
    return Effects{write(std::move(pages), base, previous ? &*previous : nullptr, created, store), {}, {}};
}

Sends Owner::write(PageMap pages, std::optional<Stamp> base, const PageMap* previous, std::optional<bool> activation,
                   bool store) {
    Written w;
    for (const auto& [name, bytes] : pages) {
        if (!previous) {
            w.changed.emplace(name, bytes);
            continue;
        }
        auto it = previous->find(name);
        if (it == previous->end() || it->second != bytes) w.changed.emplace(name, bytes);
    }
    if (previous) {
        for (const auto& [name, _] : *previous)
            if (!pages.contains(name)) w.dropped.push_back(name);
    }
    w.stamp = Stamp{epoch, version};
    w.base = base;
    w.pages = std::move(pages);
    auto accepts = parts(w, !w.base);
    sent = w;
    phase = Writing{std::move(w), {}, {}, store, activation, false};
    Sends out;
    out.reserve(replicas.size() * accepts.size());
    for (const auto& r : replicas)
        for (const auto& a : accepts) out.push_back({r, a});
    return out;
}

std::vector<Accept> Owner::parts(const Written& w, bool full) const {
    auto split = parts::split(full ? w.pages : w.changed, budget);
    std::vector<Accept> out;
    out.reserve(split.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
        bool final = i + 1 == split.size();
        out.push_back(Accept{actor, key, w.stamp, full ? std::nullopt : w.base, std::uint32_t(i), final,
                             std::move(split[i]), final && !full ? w.dropped : Names{}});
    }
    return out;
}

Sends Owner::fetch() const {
    if (!phase) return {};
    auto* f = std::get_if<Fetching>(&*phase);
    if (!f) return {};
    return {Send{f->source, FetchPages{actor, key, epoch, f->names, f->part}}};
}

Effects Owner::end(Outcome outcome) {
    phase.reset();
    return Effects{{}, {}, std::move(outcome)};
}

Effects Owner::receive(const Reply& reply, const NodeId& from) {
    // Rounds and versions near the top of their range would wrap the next
    // prepare or write; a reply must come from the replica it names.
    if (at_top(reply)) return {};
    return std::visit(
        Overload{
            [&](const Promise& m) -> Effects {
                if (m.replica != from || !replica(from) || !preparing() || m.epoch != epoch) return {};
                auto& p = std::get<Preparing>(*phase);
                p.promises.insert_or_assign(m.replica, Promised{m.sizes, m.replica, m.accepted, m.pages, m.receiving});
                if (p.promises.size() >= std::min<std::uint64_t>(p.count, replicas.size())) return decide(false);
                return {};
            },
            [&](const Rejected& m) -> Effects {
                if (m.replica != from || !replica(from)) return {};
                round = std::max(round, m.promised.round);
                if (phase && Epoch::lower(epoch, m.promised)) return end(Fenced{});
                return {};
            },
            [&](const messages::Pages& m) -> Effects {
                if (!phase) return {};
                auto* f = std::get_if<Fetching>(&*phase);
                if (!f || f->source != from || m.epoch != epoch || m.part != f->part) return {};
                if (!m.accepted || *m.accepted != f->stamp) return end(Fenced{});
                // Under the stamp the source promised, its pages have the sizes it
                // announced: more is not the state being fetched.
                if (!fits(f->sizes, f->pages, m.pages, budget)) return end(Fenced{});
                parts::append(f->pages, PageMap(m.pages));
                if (!m.final) {
                    // No state this owner would write takes more parts.
                    if (f->part + 1 >= parts::part_limit) return end(Fenced{});
                    f->part += 1;
                    return Effects{fetch(), {}, {}};
                }
                Fetching done = std::move(*f);
                return commit(std::move(done.pages), done.stamp, false, done.store);
            },
            [&](const Accepted& m) -> Effects {
                if (m.replica != from || !replica(from) || !phase) return {};
                auto* w = std::get_if<Writing>(&*phase);
                if (!w || m.stamp != w->written.stamp) return {};
                w->accepted.insert(m.replica);
                if (!m.receiving) w->confirmed.insert(m.replica);
                if (w->confirmed.size() >= write_quorum) {
                    Writing done = std::move(*w);
                    last = done.written;
                    Effects out;
                    if (done.store) {
                        std::optional<PageMap> kept;
                        if (!holds(done.written.pages, deleted_page)) kept = without_active(done.written.pages);
                        out.storage = store::Storage{store::Storage::Save{store::Stored{std::move(kept), done.written.stamp}}};
                    }
                    phase.reset();
                    if (done.missing)
                        out.outcome = Missing{};
                    else if (done.activation)
                        out.outcome = Activated{without_active(std::move(done.written.pages)), *done.activation};
                    else
                        out.outcome = Saved{};
                    return out;
                }
                // A take's write-back, like its promises, waits for replicas
                // that still receive the key rather than failing on them.
                if (w->accepted.size() >= replicas.size() && !held_back()) return end(Insufficient{});
                return {};
            },
            [&](const NeedFull& m) -> Effects {
                if (m.replica != from || !replica(from) || !sent || sent->stamp != m.stamp) return {};
                Effects out;
                for (auto& a : parts(*sent, true)) out.messages.push_back({m.replica, std::move(a)});
                return out;
            },
            [&](const Buried&) -> Effects { return {}; },
        },
        reply);
}

bool Owner::held_back() const {
    if (!phase) return false;
    const auto* w = std::get_if<Writing>(&*phase);
    return w && w->activation && w->accepted.size() >= replicas.size() &&
           w->confirmed.size() < w->accepted.size();
}

Effects Owner::decide(bool late) {
    if (!preparing()) return {};
    auto& p = std::get<Preparing>(*phase);

    std::uint64_t settled = 0;
    bool all_settled = true;
    for (const auto& [_, promise] : p.promises) {
        if (promise.receiving)
            all_settled = false;
        else
            ++settled;
    }
    if (settled < read_quorum) {
        if (late || (all_settled && p.promises.size() == replicas.size())) return end(Insufficient{});
        return {};
    }

    auto latest = latest_of(p.promises);
    if (p.pending) {
        if (!last) broken::invariant("a write before the activation");
        if (latest && Stamp::before(last->stamp, *latest)) return end(Fenced{});
        decided = true;
        Pending pending = std::move(*p.pending);
        p.pending.reset();
        if (std::holds_alternative<Delete>(pending)) {
            version += 1;
            return Effects{write(tombstone(), std::nullopt, nullptr, std::nullopt, durable.has_value()), {}, {}};
        }
        return Effects{following(std::move(std::get<Write>(pending).pages)), {}, {}};
    }

    std::optional<store::Stored> stored;
    if (std::holds_alternative<Wanted>(p.lookup)) {
        if (durable) {
            p.lookup = Asked{};
            return Effects{{}, store::Storage{store::Storage::Load{}}, {}};
        }
    } else if (std::holds_alternative<Asked>(p.lookup)) {
        return {};
    } else {
        stored = std::get<Loaded>(p.lookup).record;
    }

    // A read quorum promised this epoch, and what it holds is known: writes
    // may go out under it.
    decided = true;
    std::optional<PageMap> initial = p.initial;
    auto from_initial = [&](bool store) -> Effects {
        if (initial) return commit(std::move(*initial), std::nullopt, true, store);
        return end(Missing{});
    };

    // The store keeps a version without the epoch node's address, so it is
    // compared with the replicas' by round, incarnation and version alone.
    bool store_flag = false;
    if (!stored) {
        if (!latest) return from_initial(false);
        store_flag = durable.has_value();
    } else {
        if (!latest || Stamp::older(*latest, stored->stamp)) {
            if (stored->pages) return commit(std::move(*stored->pages), std::nullopt, false, false);
            return from_initial(false);
        }
        store_flag = durable.has_value() && Stamp::older(stored->stamp, *latest);
    }

    const Promised* source = nullptr;
    for (const auto& [_, promise] : p.promises) {
        if (!promise.accepted || *promise.accepted != *latest) continue;
        for (const auto& [name, __] : promise.sizes) {
            if (name != deleted_page) continue;
            if (initial) return from_initial(store_flag);
            return gone(*latest, store_flag);
        }
    }
    for (const auto& [_, promise] : p.promises) {
        if (!promise.accepted || *promise.accepted != *latest) continue;
        bool complete = promise.pages.size() == promise.sizes.size();
        for (const auto& [name, __] : promise.sizes) complete = complete && promise.pages.contains(name);
        if (complete) return commit(promise.pages, latest, false, store_flag);
        if (!source) source = &promise;
    }
    if (!source) broken::invariant("a source of the latest write");
    Names names;
    for (const auto& [name, _] : source->sizes) names.push_back(name);
    phase = Fetching{std::move(names), source->sizes, *latest, source->replica, {}, 0, store_flag};
    return Effects{fetch(), {}, {}};
}

// A deletion decided without an initial state is written back before it is
// reported, as a decided state is: a later round that missed the one replica
// holding the deletion would otherwise bring back the state it deleted.
Effects Owner::gone(const Stamp& latest, bool store) {
    version = after(latest);
    const PageMap previous = tombstone();
    auto sends = write(tombstone(), latest, &previous, std::nullopt, store);
    std::get<Writing>(*phase).missing = true;
    return Effects{std::move(sends), {}, {}};
}

Effects Owner::loaded(std::optional<store::Stored> record) {
    if (!preparing()) return {};
    auto& p = std::get<Preparing>(*phase);
    if (!std::holds_alternative<Asked>(p.lookup)) return {};
    if (!record || Epoch::lower(record->stamp.epoch, epoch)) {
        p.lookup = Loaded{std::move(record)};
        return decide(false);
    }
    // Another owner took the key meanwhile: outbid it, without reading the
    // store again. A round near the top of its range cannot be outbid
    // without wrapping.
    if (at_top(record->stamp.epoch)) return end(Fenced{});
    round = std::max(round, record->stamp.epoch.round);
    Preparing again = std::move(p);
    return Effects{prepare(std::move(again.initial), again.count, Loaded{std::move(record)}, std::move(again.pending)),
                   {}, {}};
}

}  // namespace tavox::core::replication::owner
