/*
 * Keeps one node's copy of each key's state and answers prepares, writes, fetches and burials.
 * `receive` screens a request before an entry is made for it; a prepare then raises the promised
 * epoch, and a write is staged part by part until its final part changes the accepted pages.
 * Streamed copies come in through `Arriving::take`, which joins their parts and hands whole ones
 * to `install`. Purging a deletion erases the entry but leaves an epoch floor for the actor and a
 * grave for the key, which `at` and `install` consult to hold back older state.
 */
#include "tavox/core/replication/replica.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "tavox/core/hash.hpp"
#include "tavox/core/replication/parts.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/core/broken.hpp"

namespace tavox::core::replication::replica {

using namespace messages;

namespace {

using core::overload::Overload;

bool has_deleted(const PageMap& pages) { return holds(pages, deleted_page); }

// What one grave counts against its bound: its key's text and a stamp's worth more.
std::uint64_t grave_cost(const std::pair<std::string, std::string>& key) {
    return key.first.size() + key.second.size() + 64;
}

// What the pages of one part cost, as the owner's plan counts them.
std::uint64_t cost(const PageMap& pages) {
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : pages)
        total = parts::plus(total, parts::plus(name.size() + parts::piece_overhead, bytes.size()));
    return total;
}

}  // namespace

std::size_t Replica::Hash::operator()(const Key& k) const {
    std::size_t h = std::hash<std::string>{}(k.first);
    return hash::combine(h, std::hash<std::string>{}(k.second));
}

void Entry::promise(const Epoch& epoch) {
    // A release belongs to one epoch: promising another clears it, while promising the same one
    // again, as each part of a write does, keeps it.
    if (promised != epoch) released = false;
    promised = epoch;
}

// Drops come last, so a name both changed and dropped ends up gone.
PageMap Staged::applied_to(const PageMap& accepted) const {
    PageMap out = accepted;
    for (const auto& [name, bytes] : pages) out.insert_or_assign(name, bytes);
    for (const auto& name : dropped) out.erase(name);
    return out;
}

// Makes the entry if there is none, so reads use `find` instead. A new entry starts out promising
// the actor's floor; without it, an owner older than a purged deletion could write the key again.
Entry& Replica::at(std::string_view actor, std::string_view key) {
    auto [it, made] = entries_.try_emplace(Key{std::string(actor), std::string(key)});
    if (made)
        if (auto floor = floors_.find(actor); floor != floors_.end()) it->second.promise(floor->second);
    return it->second;
}

const Entry* Replica::find(std::string_view actor, std::string_view key) const {
    auto it = entries_.find(Key{std::string(actor), std::string(key)});
    return it == entries_.end() ? nullptr : &it->second;
}

const Entry* Replica::entry(std::string_view actor, std::string_view key) const { return find(actor, key); }

void Replica::laid(std::string_view actor, std::string_view key, const Stamp& stamp, const PageMap& pages) {
    if (has_deleted(pages)) tombstones_.push_back({std::string(actor), std::string(key), stamp});
}

// From `steep_from` on, a round may pass the highest one this entry promised or accepted by at
// most one: if that is r, r + 1 passes and r + 2 does not. A key without an entry counts as round
// 0. This keeps a single message from using up the rounds left to later owners.
bool Replica::climbs(const Entry* e, std::uint64_t round) {
    if (round < steep_from) return true;
    std::uint64_t highest = 0;
    if (e && e->promised) highest = e->promised->round;
    if (e && e->accepted) highest = std::max(highest, e->accepted->epoch.round);
    return round <= highest + 1;
}

std::optional<Reply> Replica::receive(const Request& request, bool receiving, const NodeId& from) {
    if (sender_of(request) != from || at_top(request)) return std::nullopt;
    // A prepare or a write that would lift the key's round high in one step
    // is not taken (it makes no entry either).
    if (const auto* p = std::get_if<Prepare>(&request); p && !climbs(find(p->actor, p->key), p->epoch.round))
        return std::nullopt;
    if (const auto* a = std::get_if<Accept>(&request); a && !climbs(find(a->actor, a->key), a->stamp.epoch.round))
        return std::nullopt;
    return std::visit(Overload{
                          [&](const Prepare& m) { return prepare(m, receiving); },
                          [&](const Accept& m) { return accept(m, receiving); },
                          [&](const FetchPages& m) { return fetch(m); },
                          [&](const Bury& m) { return bury(m, receiving); },
                      },
                      request);
}

std::optional<Reply> Replica::prepare(const Prepare& m, bool receiving) {
    Entry& e = at(m.actor, m.key);
    // The promise must rise strictly: with round 5 and incarnation 2 promised, the same epoch
    // again is rejected, while round 5 with incarnation 3 or round 6 passes. The rejection tells
    // the owner which round it has to pass.
    if (e.promised && !Epoch::lower(*e.promised, m.epoch)) {
        return Reply{Rejected{m.actor, m.key, node_, *e.promised}};
    }
    e.promise(m.epoch);
    auto sizes = parts::sizes(e.pages);
    std::uint64_t total = 0;
    for (const auto& [name, length] : sizes)
        total = parts::plus(total, parts::plus(name.size() + parts::piece_overhead, length));
    // Pages travel with the promise only when all of them fit the budget. The sizes go in any
    // case, so the owner can tell that pages are missing and fetch them.
    PageMap pages = total <= budget_ ? e.pages : PageMap{};
    return Reply{Promise{m.actor, m.key, m.epoch, node_, e.accepted, std::move(sizes), std::move(pages), receiving}};
}

std::optional<Reply> Replica::accept(const Accept& m, bool receiving) {
    Entry& e = at(m.actor, m.key);
    // Unlike in `prepare`, an epoch equal to the promise passes: it is the promised owner's own
    // write. A higher one passes too and raises the promise, even if no prepare for it came here.
    if (e.promised && Epoch::lower(m.stamp.epoch, *e.promised)) {
        return Reply{Rejected{m.actor, m.key, node_, *e.promised}};
    }
    e.promise(m.stamp.epoch);
    if (m.part == 0) {
        e.staged.reset();
        // Changes fit only the exact write they were computed from. Otherwise the owner is asked
        // for the full state, which it sends without a base; parts of the refused write that
        // arrive before it find nothing staged and are ignored.
        if (m.base && !(e.accepted && *e.accepted == *m.base)) {
            return Reply{NeedFull{m.actor, m.key, m.stamp, node_}};
        }
        e.staged = Staged{m.stamp, 0, !m.base, {}, {}};
    }
    if (!e.staged) return std::nullopt;
    // An owner plans every part within the budget, and no state in more than
    // `part_limit` parts, so a larger part or a later one is not a part of an
    // honest write: what a write stages stays within `part_limit` budgets.
    if (!(e.staged->stamp == m.stamp) || e.staged->part != m.part || m.part >= parts::part_limit ||
        cost(m.pages) > budget_) {
        // `staged->part` is the next part expected, 2 after parts 0 and 1. A missed or repeated
        // part gives up the whole write, and nothing is staged again until a part 0 comes.
        e.staged.reset();
        return std::nullopt;
    }
    Staged& s = *e.staged;
    parts::append(s.pages, PageMap(m.pages));
    // The owner lists the dropped pages in the final part only; names in
    // other parts would only pile up.
    if (m.final) s.dropped.insert(s.dropped.end(), m.dropped.begin(), m.dropped.end());
    s.part += 1;
    if (!m.final) return std::nullopt;

    if (!e.staged) broken::invariant("the staged write of this part");
    Staged done = std::move(*e.staged);
    e.staged.reset();
    // A full write replaces the pages, so names it leaves out vanish. Changes go over the accepted
    // pages, which are still those of the base: `bury` and `install` clear the staged write when
    // they replace them.
    e.pages = done.full ? std::move(done.pages) : done.applied_to(e.pages);
    e.accepted = m.stamp;
    laid(m.actor, m.key, m.stamp, e.pages);
    return Reply{Accepted{m.actor, m.key, m.stamp, node_, receiving}};
}

std::optional<Reply> Replica::fetch(const FetchPages& m) {
    // A read leaves no entry behind: only promises and writes are kept.
    static const Entry none;
    const Entry* found = find(m.actor, m.key);
    const Entry& e = found ? *found : none;
    parts::Sizes wanted;
    for (const auto& name : m.names) {
        auto it = e.pages.find(name);
        if (it != e.pages.end()) wanted.emplace_back(name, it->second.size());
    }
    // The plan is made anew for each part, so no fetch state is kept. The parts fit together only
    // while the accepted write stays the same, and the reply carries its stamp for the owner to
    // check.
    auto plan = parts::plan(wanted, budget_);
    if (plan.empty()) broken::invariant("a part is always open");
    PageMap pages;
    if (m.part < plan.size()) pages = parts::cut(e.pages, plan[m.part]);
    // Widened before adding, so the largest part number does not wrap to 0. Of 3 parts, part 2 is
    // final; a part past the end comes back empty and final.
    bool final = std::uint64_t(m.part) + 1 >= plan.size();
    return Reply{Pages{m.actor, m.key, m.epoch, e.accepted, m.part, final, std::move(pages)}};
}

std::optional<Reply> Replica::bury(const Bury& m, bool receiving) {
    auto it = entries_.find(Key{m.actor, m.key});
    if (it != entries_.end()) {
        Entry& e = it->second;
        // Only an older accepted write gives way. A missing entry, one that accepted nothing and
        // one with a newer write stay as they are, yet get the same `Buried` reply.
        if (e.accepted && Stamp::before(*e.accepted, m.stamp)) {
            e.accepted = m.stamp;
            e.pages = tombstone();
            e.staged.reset();
            // The promise is only raised: lowering it would let in an owner that a later prepare
            // has shut out.
            if (!e.promised || Epoch::lower(*e.promised, m.stamp.epoch)) e.promise(m.stamp.epoch);
            tombstones_.push_back({m.actor, m.key, m.stamp});
        }
    }
    return Reply{Buried{m.actor, m.key, m.stamp, node_, receiving}};
}

void Replica::install(std::string_view actor, const Copy& copy) {
    // A copy no newer than a deletion buried here is what that deletion
    // replaced: taking it would bring the key back.
    if (!graves_.empty()) {
        auto grave = graves_.find(Key{std::string(actor), copy.key});
        // While the key has a grave, a copy without an accepted stamp is turned away too, along
        // with its promise.
        if (grave != graves_.end() && (!copy.accepted || !Stamp::before(grave->second, *copy.accepted))) return;
    }
    // A round or version near the top of its range is not taken: it would
    // leave no room for a later owner; nor is a steep climb.
    const Entry* before = find(actor, copy.key);
    // Both climbs are measured before `at` runs, because a new entry takes the floor as its
    // promise and would count as already that high.
    bool accepted_climbs = !copy.accepted || climbs(before, copy.accepted->epoch.round);
    bool promised_climbs = !copy.promised || climbs(before, copy.promised->round);
    Entry& e = at(actor, copy.key);
    // The accepted state and the promise are judged apart, so a copy may bring one without the
    // other.
    if (copy.accepted && accepted_climbs && !at_top(*copy.accepted) &&
        (!e.accepted || Stamp::before(*e.accepted, *copy.accepted))) {
        e.accepted = copy.accepted;
        e.pages = copy.pages;
        e.staged.reset();
        laid(actor, copy.key, *copy.accepted, e.pages);
    }
    if (copy.promised && promised_climbs && !at_top(*copy.promised) &&
        (!e.promised || Epoch::lower(*e.promised, *copy.promised))) {
        e.promise(*copy.promised);
    }
}

std::vector<Copy> Replica::copies(std::string_view actor, std::string_view key) const {
    const Entry* e = find(actor, key);
    if (!e) return {};
    // An entry without pages still gives one copy, since `split` returns at least one part, so a
    // bare promise travels too.
    auto split = parts::split(e->pages, budget_);
    std::vector<Copy> out;
    out.reserve(split.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
        out.push_back(Copy{std::string(key), e->accepted, e->promised, std::move(split[i]), std::uint32_t(i),
                           i + 1 == split.size()});
    }
    return out;
}

std::vector<std::string> Replica::keys(std::string_view actor) const {
    std::vector<std::string> out;
    for (const auto& [k, e] : entries_)
        if (k.first == actor) out.push_back(k.second);
    return out;
}

std::vector<Kept> Replica::kept() const {
    std::vector<Kept> out;
    for (const auto& [k, e] : entries_) out.push_back({k.first, k.second, e.accepted && has_deleted(e.pages)});
    return out;
}

bool Replica::marked(std::string_view actor, std::string_view key) const {
    const Entry* e = find(actor, key);
    return e && holds(e->pages, active_page);
}

std::optional<Stamp> Replica::deleted(std::string_view actor, std::string_view key) const {
    const Entry* e = find(actor, key);
    if (e && e->accepted && has_deleted(e->pages)) return e->accepted;
    return std::nullopt;
}

void Replica::purge(std::string_view actor, std::string_view key, const Stamp& stamp) {
    auto it = entries_.find(Key{std::string(actor), std::string(key)});
    if (it == entries_.end()) return;
    const Entry& e = it->second;
    // The stamps must match exactly, so a key written again since this deletion keeps its entry.
    if (!(e.accepted && *e.accepted == stamp && has_deleted(e.pages))) return;
    // The entry's promise is about to be forgotten, so the higher of it and the deletion's epoch
    // goes into the floor. With a deletion in round 4 and a promise in round 6, new entries of
    // this actor promise at least round 6, and a prepare in round 5 is rejected.
    const Epoch last = e.promised && Epoch::lower(stamp.epoch, *e.promised) ? *e.promised : stamp.epoch;
    auto floor = floors_.find(actor);
    if (floor == floors_.end())
        floors_.emplace(std::string(actor), last);
    else if (Epoch::lower(floor->second, last))
        floor->second = last;
    entries_.erase(it);
    bury_deeper(Key{std::string(actor), std::string(key)}, stamp);
}

void Replica::bury_deeper(Key key, const Stamp& stamp) {
    const std::uint64_t cost = grave_cost(key);
    // A grave costing more than the budget would push out all the others and then itself, so none
    // is kept.
    if (cost > budget_) return;
    graves_.insert_or_assign(key, stamp);
    grave_order_.emplace_back(std::move(key), stamp);
    grave_bytes_ += cost;
    // The oldest graves go first. Actor "ab" and key "cde" cost 2 + 3 + 64 = 69; under a budget of
    // 200, a third such grave makes 207, and the first goes, leaving 138.
    while (grave_bytes_ > budget_) {
        auto& [oldest, buried] = grave_order_.front();
        grave_bytes_ -= grave_cost(oldest);
        // A key buried again later keeps its newer grave.
        if (auto it = graves_.find(oldest); it != graves_.end() && it->second == buried) graves_.erase(it);
        grave_order_.pop_front();
    }
    if (graves_.size() > grave_order_.size()) broken::invariant("every grave is in the order of burial");
}

// Unlike `purge`, leaves neither floor nor grave, so an older copy can be installed again.
void Replica::drop(std::string_view actor, std::string_view key) {
    entries_.erase(Key{std::string(actor), std::string(key)});
}

std::optional<Stamp> Replica::accepted(std::string_view actor, std::string_view key) const {
    const Entry* e = find(actor, key);
    return e ? e->accepted : std::nullopt;
}

bool Replica::release(std::string_view actor, std::string_view key, const Epoch& epoch) {
    auto it = entries_.find(Key{std::string(actor), std::string(key)});
    // Only the epoch promised now can be released; an owner outbid meanwhile gets false.
    if (it == entries_.end() || it->second.promised != epoch) return false;
    it->second.released = true;
    return true;
}

std::optional<Epoch> Replica::promised(std::string_view actor, std::string_view key) const {
    const Entry* e = find(actor, key);
    return e ? e->promised : std::nullopt;
}

std::vector<std::string> Arriving::take(std::string_view actor, std::uint64_t stream_, std::uint32_t part,
                                        std::vector<Copy> copies, Replica& replica) {
    if (stream == stream_) {
        // A gap ends the copy being joined, whose next piece may be in the missed part. `lost`
        // then stays set until another stream starts, even if later parts come in order.
        if (part != next) {
            lost = true;
            partial.reset();
        }
    } else {
        partial.reset();
        stream = stream_;
        next = 0;
        lost = part != 0;
    }
    // Stays at the largest number instead of wrapping to 0.
    next = part == std::numeric_limits<std::uint32_t>::max() ? part : part + 1;

    std::vector<std::string> installed;
    for (auto& copy : copies) {
        // A copy is cut like a state, so a part at or past `part_limit` is
        // no part of one: the partial copy grows no further.
        if (partial && partial->key == copy.key && std::uint64_t(copy.part) == std::uint64_t(partial->part) + 1 &&
            copy.part < parts::part_limit) {
            parts::append(partial->pages, std::move(copy.pages));
            partial->accepted = std::move(copy.accepted);
            partial->promised = std::move(copy.promised);
            partial->part = copy.part;
            partial->final = copy.final;
        } else {
            // Either the open copy never reached its final piece, or this one's beginning is
            // missing. With part 1 of a key open, part 3 of it drops both, while part 0 of another
            // key drops the open copy and starts a new one.
            if (partial || copy.part != 0) lost = true;
            partial.reset();
            if (copy.part != 0) continue;
            partial = std::move(copy);
        }
        if (partial->final) {
            replica.install(actor, *partial);
            // The key is listed once its copy is whole, whether or not `install` took it.
            installed.push_back(std::move(partial->key));
            partial.reset();
        }
    }
    return installed;
}

}  // namespace tavox::core::replication::replica
