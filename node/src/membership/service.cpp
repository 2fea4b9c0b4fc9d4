#include "tavox/node/membership/service.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "tavox/core/rolls.hpp"
#include "tavox/node/membership/entropy.hpp"

namespace tavox::node::membership::service {

namespace table = core::membership::table;
namespace views = core::membership::views;
namespace broadcast = core::membership::broadcast;

namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

bool gone(Status s) { return s == Status::suspect || s == Status::dead || s == Status::left; }

}  // namespace

std::size_t records_within(std::uint64_t message) {
    return std::size_t(std::max<std::uint64_t>(1, message / 1024));
}

Membership Membership::new_(NodeId own, Types types, std::vector<std::string> seeds,
                            std::optional<Duration> remove_after, Duration /*heartbeat*/,
                            Duration suspect_after, Duration dead_after, Duration /*anti_entropy*/,
                            Duration graft_after, Duration /*shuffle_every*/, std::uint64_t active,
                            std::uint64_t passive, std::uint32_t join_walk, std::uint32_t passive_walk,
                            std::optional<std::uint64_t> entropy, std::size_t records) {
    // The periods of the heartbeat, anti-entropy and shuffle rounds belong to
    // the node task's timers; the service only runs the rounds.
    std::uint64_t mix = entropy ? *entropy : entropy::unpredictable();
    std::uint64_t view_rolls = core::rolls::seed(entropy::split(mix));
    std::uint64_t rolls = core::rolls::seed(entropy::split(mix));
    std::optional<double> remove;
    if (remove_after) {
        remove = seconds(*remove_after);
    }
    return Membership(std::move(own), std::move(types), std::move(seeds), seconds(dead_after), remove,
                      seconds(graft_after), seconds(suspect_after), active, passive, join_walk,
                      passive_walk, view_rolls, rolls, records);
}

Membership::Membership(NodeId own, Types types, std::vector<std::string> seeds, double dead_after,
                       std::optional<double> remove_after, double graft_after, double suspect_after,
                       std::uint64_t active, std::uint64_t passive, std::uint32_t join_walk,
                       std::uint32_t passive_walk, std::uint64_t view_rolls, std::uint64_t rolls,
                       std::size_t records)
    : table_(own, std::move(types), dead_after, remove_after),
      views_(own, active, passive, join_walk, passive_walk, view_rolls),
      broadcaster_(own, graft_after),
      own_(std::move(own)),
      suspect_after_(suspect_after),
      rolls_(rolls),
      most_records_(std::max<std::size_t>(1, records)) {
    // A node never contacts itself as a seed; without an advertised address all are kept.
    for (auto& seed : seeds) {
        if (!own_.address || seed != *own_.address) {
            seeds_.push_back(std::move(seed));
        }
    }
    joined_ = seeds_.empty();
    // A majority of the cluster the seeds describe, this node counted: two
    // fresh nodes cut off together must not take each other for the whole
    // cluster and own keys with their empty replicas. A seed listed twice
    // is one node.
    std::vector<std::string> distinct = seeds_;
    std::sort(distinct.begin(), distinct.end());
    std::size_t nodes = std::size_t(std::unique(distinct.begin(), distinct.end()) - distinct.begin()) + 1;
    quorum_ = std::max<std::size_t>(2, nodes / 2 + 1);
}

// --- sending -----------------------------------------------------------------

void Membership::send(Target target, wire::Body body) {
    outgoing_.push_back(Outgoing{std::move(target), wire::Message{wire::Sender{table_.own()}, std::move(body)}});
}

void Membership::send_any(const std::vector<NodeId>& nodes, const wire::Body& body) {
    std::vector<const NodeId*> others;
    others.reserve(nodes.size());
    for (const auto& n : nodes) {
        if (n != own_) {
            others.push_back(&n);
        }
    }
    if (others.empty()) {
        return;
    }
    send(*others[core::rolls::pick(rolls_, others.size())], body);
}

void Membership::send_all(std::vector<broadcast::Send> sends) {
    for (auto& s : sends) {
        send(std::move(s.to), wire::Body{std::move(s.message)});
    }
}

std::vector<Record> Membership::known() const {
    std::vector<Record> all;
    all.reserve(std::min(table_.records().size(), most_records_));
    all.push_back(table_.own());
    for (const auto& [node, record] : table_.records()) {
        if (all.size() >= most_records_) break;
        // What this node only heard of as suspect or dead it does not pass on.
        if (node != own_ && vouched(record)) all.push_back(record);
    }
    return all;
}

// --- records -------------------------------------------------------------------

void Membership::learn(const std::vector<Record>& records, const std::optional<Record>& delivered, double now,
                       const std::optional<NodeId>& teller) {
    std::vector<Record> kept;
    for (const auto& record : records) {
        if (record.node == own_ && record.status == Status::left && !leaving_ &&
            table_.own().status != Status::left && !expelled(teller)) {
            continue;
        }
        if (auto result = table_.merge(record, now)) {
            kept.push_back(std::move(*result));
        }
    }
    if (teller) heard(records, *teller);
    publish(kept, delivered, now);
}

// A node that starts, or joins, while members are suspect or dead never saw
// them alive, yet the others list them and place keys on them: its ring
// would lack them, and its replica sets would not be theirs. What most of
// the other members tell it of, it lists too; one member's word alone, which
// could make up nodes without end, lists nothing.
void Membership::heard(const std::vector<Record>& records, const NodeId& teller) {
    const Record* speaker = table_.find(teller);
    if (teller == own_ || !speaker || speaker->status == Status::left || !vouched(*speaker)) return;
    bool spoke = false;
    for (const auto& record : records) {
        const Record* held = table_.find(record.node);
        if (!held || held->status == Status::left || vouched(*held)) continue;
        voices_[record.node].insert(teller);
        spoke = true;
    }
    if (!spoke) return;
    std::size_t others = 0;
    for (const auto& [node, record] : table_.records())
        if (node != own_ && record.status != Status::left && vouched(record)) ++others;
    std::erase_if(voices_, [&](const auto& entry) {
        const Record* held = table_.find(entry.first);
        if (!held || held->status == Status::left || vouched(*held)) return true;
        if (2 * entry.second.size() <= others) return false;
        table_.vouch(entry.first);
        changed_ = true;
        return true;
    });
}

// A member's whole list that lacks a record this node does not vouch for:
// that member no longer tells of it.
void Membership::unsaid(const std::vector<Record>& records, const NodeId& teller) {
    if (voices_.empty()) return;
    std::unordered_set<NodeId> carried;
    for (const auto& r : records) carried.insert(r.node);
    for (auto it = voices_.begin(); it != voices_.end();) {
        if (!carried.contains(it->first)) it->second.erase(teller);
        it = it->second.empty() ? voices_.erase(it) : std::next(it);
    }
}

bool Membership::expelled(const std::optional<NodeId>& teller) {
    if (teller && *teller != own_) {
        const Record* r = table_.find(*teller);
        if (r && r->status != Status::left && told_left_.insert(*teller).second) {
            warnings_.push_back(fmt::format(
                "{} says this node left the cluster: it stays a member until most of the members it knows say so",
                teller->text()));
        }
    }
    std::erase_if(told_left_, [&](const NodeId& n) {
        const Record* r = table_.find(n);
        return !r || r->status == Status::left;
    });
    std::erase_if(asked_left_, [&](const NodeId& n) {
        const Record* r = table_.find(n);
        return !r || r->status == Status::left;
    });
    std::size_t others = 0;
    std::vector<NodeId> ask;
    for (const auto& [node, record] : table_.records()) {
        if (node == own_ || record.status == Status::left || !vouched(record)) continue;
        ++others;
        if (!told_left_.contains(node) && !asked_left_.contains(node)) ask.push_back(node);
    }
    if (2 * told_left_.size() > others) return true;
    // Whether the cluster removed this node is the others' to say: each is
    // asked once, and its answer carries what it holds of this node.
    if (!ask.empty()) {
        auto records = known();
        for (auto& node : ask) {
            asked_left_.insert(node);
            send(node, wire::Body{wire::Sync{records}});
        }
    }
    return false;
}

void Membership::publish(const std::vector<Record>& records, const std::optional<Record>& delivered, double now) {
    for (const auto& record : records) {
        // A delivered gossip was already pushed on by the broadcaster. A
        // node this node never held alive is not news it can vouch for:
        // that it is suspect or dead spreads no further from here.
        if ((!delivered || *delivered != record) && vouched(record)) {
            send_all(broadcaster_.broadcast(record, now));
        }
        if (record.node != own_) {
            if (gone(record.status)) {
                heard_.erase(record.node);
                unanswered_.erase(record.node);
                apply(views_.remove(record.node, false), now);
            } else {
                views_.add_passive(record.node);
            }
        }
        changed_ = true;
    }
    // A run this node now holds suspect or dead is shown gone: if a joiner
    // claimed its address, it is retired.
    for (const auto& record : records) {
        if (record.status == Status::suspect || record.status == Status::dead) {
            shown_gone(record.node, now);
        }
    }
}

void Membership::apply(std::vector<views::Effect> effects, double now) {
    for (auto& effect : effects) {
        if (auto* s = std::get_if<views::Send>(&effect)) {
            send(std::move(s->to), wire::Body{std::move(s->message)});
        } else if (auto* up = std::get_if<views::Up>(&effect)) {
            heard_.try_emplace(up->node, now);
            broadcaster_.neighbor_up(up->node);
            send(up->node, wire::Body{wire::Sync{known()}});
        } else if (auto* down = std::get_if<views::Down>(&effect)) {
            heard_.erase(down->node);
            broadcaster_.neighbor_down(down->node);
        }
    }
}

void Membership::suspect(const NodeId& node, double now) {
    heard_.erase(node);
    unanswered_.erase(node);
    if (const Record* held = table_.find(node)) {
        Record copy = *held;
        copy.status = Status::suspect;
        learn({copy}, std::nullopt, now);
    }
}

bool Membership::member(const NodeId& node) const {
    const Record* held = table_.find(node);
    return held && held->status != Status::left && vouched(*held);
}

void Membership::claim(const NodeId& joiner) {
    for (const auto& [node, record] : table_.records()) {
        if (node != own_ && node != joiner && node.address == joiner.address &&
            (record.status == Status::alive || record.status == Status::leaving)) {
            claims_.insert_or_assign(node, joiner);
        }
    }
}

void Membership::shown_gone(const NodeId& node, double now) {
    auto it = claims_.find(node);
    if (it == claims_.end()) {
        return;
    }
    const Record* claimant = table_.find(it->second);
    claims_.erase(it);
    // A claimant that is itself gone claims nothing.
    if (!claimant || gone(claimant->status)) {
        return;
    }
    if (auto retired = table_.retire(node, now)) {
        publish({*retired}, std::nullopt, now);
    }
}

void Membership::settle() {
    if (table_.own().status == Status::left && !leaving_) {
        removed_ = true;
        return;
    }
    // Joined once a member's list was taken and a majority is known: a node
    // that placed keys from the few members that reached it first would pull
    // them from the wrong replicas.
    if (!joined_ && listed_ && table_.records().size() - table_.left() >= quorum_) {
        joined_ = true;
    }
}

// --- the interface -------------------------------------------------------------

// A member's list carries what it holds suspect or dead; its record alone,
// come by a ping or a join walk, or a fresh node's list, does not. A node
// that counted a majority before the list of each member it holds alive
// reached it could own keys on the wrong side of a cut: two fresh nodes and
// one member that lost its majority take each other for the cluster.
bool Membership::unvouched() const {
    if (table_.unseen() != 0) return true;
    for (const auto& [node, record] : table_.records())
        if (unlisted(node, record)) return true;
    return false;
}

bool Membership::unlisted(const NodeId& node, const Record& record) const {
    return node != own_ && record.status == Status::alive && !listers_.contains(node);
}

void Membership::ask_lists() {
    std::erase_if(listers_, [&](const NodeId& n) { return !table_.find(n); });
    if (whole_) return;
    if (joined_ && table_.majority() && !unvouched()) {
        whole_ = true;
        return;
    }
    std::vector<NodeId> lacking;
    for (const auto& [node, record] : table_.records())
        if (unlisted(node, record)) lacking.push_back(node);
    if (lacking.empty()) return;
    auto records = known();
    for (auto& node : lacking) send(node, wire::Body{wire::Sync{records}});
}

bool Membership::vouched(const Record& record) const {
    return !(record.status == Status::suspect || record.status == Status::dead) || table_.seen(record.node);
}

std::vector<Member> Membership::members() const {
    std::vector<Member> list;
    list.reserve(table_.records().size());
    for (const auto& [_, record] : table_.records()) {
        if (record.status != Status::left && vouched(record)) {
            list.push_back(Member{record.node, record.status, record.types});
        }
    }
    return list;
}

std::vector<Outgoing> Membership::take() { return std::exchange(outgoing_, {}); }

bool Membership::changed() { return std::exchange(changed_, false); }

void Membership::receive(core::bytes::ByteView payload, const std::optional<NodeId>& from, double now) {
    auto decoded = wire::decode(payload);
    if (!decoded) {
        return;
    }
    wire::Message& message = *decoded;
    // What one Sync or SyncReply may make this node take: the records an
    // honest member sends at most.
    auto capped = [&](std::vector<Record> records) {
        if (records.size() > most_records_) records.resize(most_records_);
        return records;
    };
    const Record* record = std::get_if<Record>(&message.sender);
    const NodeId& sender = record ? record->node : std::get<NodeId>(message.sender);
    // A message speaks only for the node of the connection it came over (or
    // for this node, when looped back): a peer cannot pose as another member,
    // though the records inside its body still travel as gossip.
    if (sender != (from ? *from : own_)) {
        return;
    }
    // A member is reached at its address: a record without one comes from a
    // client (its hello named none), which is never a member.
    if (record && from && !record->node.address) {
        return;
    }
    if (record) {
        heard_.insert_or_assign(sender, now);
        unanswered_.erase(sender);
        learn({*record}, std::nullopt, now);
    }

    std::visit(
        [&](auto& body) {
            using B = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<B, views::View>) {
                // The overlay is the members': a client, or a node this one
                // holds left, neither takes a neighbour's place nor names a
                // node to dial.
                if (!record || !member(sender)) {
                    return;
                }
                if (std::holds_alternative<views::Join>(body)) {
                    publish(table_.admit(*record, now), std::nullopt, now);
                    claim(sender);
                    send(sender, wire::Body{wire::Sync{known()}});
                }
                // The walk ends with a reply to its origin: one this node
                // lists, not any address a message names.
                if (auto* shuffle = std::get_if<views::Shuffle>(&body); shuffle && !member(shuffle->origin)) {
                    return;
                }
                apply(views_.receive(sender, body), now);
            } else if constexpr (std::is_same_v<B, broadcast::Broadcast>) {
                // A client takes part in no gossip, and its records are never taken.
                if (!record) {
                    return;
                }
                auto received = broadcaster_.receive(sender, body, now);
                if (received.delivered) {
                    learn({*received.delivered}, received.delivered, now, sender);
                }
                send_all(std::move(received.sends));
            } else if constexpr (std::is_same_v<B, wire::Sync>) {
                // A client's records are not taken: no member lists a client.
                if (record) {
                    auto records = capped(std::move(body.records));
                    learn(records, std::nullopt, now, sender);
                    unsaid(records, sender);
                    listed_ = true;
                    if (table_.find(sender)) listers_.insert(sender);
                }
                send(sender, wire::Body{wire::SyncReply{known()}});
            } else if constexpr (std::is_same_v<B, wire::SyncReply>) {
                if (record) {
                    auto records = capped(std::move(body.records));
                    learn(records, std::nullopt, now, sender);
                    unsaid(records, sender);
                    listed_ = true;
                    if (table_.find(sender)) listers_.insert(sender);
                }
            } else if constexpr (std::is_same_v<B, wire::Ping>) {
                if (views_.is_active(sender)) {
                    send(sender, wire::Body{wire::Ack{}});
                } else {
                    send(sender, wire::Body{views::View{views::Disconnect{}}});
                }
            } else {
                static_assert(std::is_same_v<B, wire::Ack>);
            }
        },
        message.body);
    settle();
}

void Membership::join() {
    for (const auto& seed : seeds_) {
        send(Target{net::pool::Address{seed}}, wire::Body{views::View{views::Join{}}});
    }
    std::vector<NodeId> alive;
    for (const auto& [node, record] : table_.records()) {
        if (record.status == Status::alive) {
            alive.push_back(node);
        }
    }
    send_any(alive, wire::Body{views::View{views::Join{}}});
}

void Membership::anti_entropy() {
    std::vector<NodeId> present;
    for (const auto& [node, record] : table_.records()) {
        if (record.status != Status::left && vouched(record)) {
            present.push_back(node);
        }
    }
    send_any(present, wire::Body{wire::Sync{known()}});
}

bool Membership::unreached(const NodeId& node, double now) {
    const Record* held = table_.find(node);
    if (held && held->status == Status::alive && node != own_) {
        suspect(node, now);
    }
    // A member does not give up the requests pending at a node for this alone.
    return false;
}

std::optional<double> Membership::heard_at(const NodeId& node) const {
    auto it = heard_.find(node);
    if (it == heard_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void Membership::probe(double now) {
    // The active view: every neighbour, every round, suspected once it has
    // been silent for suspect_after.
    std::vector<NodeId> neighbours(views_.active().begin(), views_.active().end());
    for (const auto& target : neighbours) {
        auto [it, fresh] = heard_.try_emplace(target, now);
        double elapsed = fresh ? 0.0 : now - it->second;
        if (elapsed >= suspect_after_) {
            suspect(target, now);
        } else {
            send(target, wire::Body{wire::Ping{}});
        }
    }
    probe_others(now);
    recall(now);
    ask_lists();
    // Nodes a shuffle or a join walk named that the table does not list
    // last until here: none of them is asked to be a neighbour.
    views_.retain([&](const NodeId& node) { return member(node); });
    if (!views_.active().empty()) {
        apply(views_.promote(), now);
    }
    // Fresh nodes that found only each other hold each other in their active
    // views: they keep asking their seeds until the cluster admits them.
    if (views_.active().empty() || !joined_) {
        join();
    }
}

// Members outside the active view. A member was heard from long ago says
// nothing by itself, so such a member is suspected only once a ping to it
// went unanswered for suspect_after; until then it is pinged every round, in
// case a ping or its answer was lost. Each round also pings, longest unheard
// first, one member more than are waiting for an answer: while answers come,
// one a round goes round every member, and when they stop (this node is cut
// off) the questions double every round, so that a node cut off from the
// cluster suspects every member within suspect_after plus a round per
// doubling, and loses its majority long before its stale records could
// remove anyone.
void Membership::probe_others(double now) {
    auto watched = [&](const NodeId& node) {
        const Record* held = table_.find(node);
        return held && (held->status == Status::alive || held->status == Status::leaving) && node != own_ &&
               !views_.is_active(node);
    };
    std::vector<std::pair<NodeId, double>> waiting(unanswered_.begin(), unanswered_.end());
    for (const auto& [node, since] : waiting) {
        if (!watched(node)) {
            unanswered_.erase(node);
        } else if (now - since >= suspect_after_) {
            suspect(node, now);
        } else {
            send(node, wire::Body{wire::Ping{}});
        }
    }
    // (last heard, place in the table, node): longest unheard first, ties in table order.
    std::vector<std::tuple<double, std::size_t, const NodeId*>> candidates;
    for (const auto& [node, record] : table_.records()) {
        if (!watched(node) || unanswered_.contains(node)) {
            continue;
        }
        auto it = heard_.find(node);
        candidates.emplace_back(it == heard_.end() ? 0.0 : it->second, candidates.size(), &node);
    }
    std::size_t fresh = std::min(candidates.size(), unanswered_.size() + 1);
    std::partial_sort(candidates.begin(), candidates.begin() + std::ptrdiff_t(fresh), candidates.end());
    std::vector<NodeId> chosen;
    for (std::size_t i = 0; i < fresh; ++i) {
        chosen.push_back(*std::get<2>(candidates[i]));
    }
    for (const auto& node : chosen) {
        unanswered_.emplace(node, now);
        heard_.try_emplace(node, now);
        send(node, wire::Body{wire::Ping{}});
    }
}

// Nobody pings a member it holds suspect or dead, and after a cut heals the
// two sides' views no longer reach across: without this, a member held
// suspect through a cut shorter than dead_after would be held dead anyway,
// and what each side learned meanwhile (a node that joined one of them)
// would not reach the other until the next anti-entropy round, their lists
// and so their rings apart. A Sync carries the record this node holds of
// the member; a member that is running refutes it, and its answer brings
// what it knows. One a round, the longest not told first, so the cost is
// one Sync a round whatever the number cut off.
void Membership::recall(double now) {
    auto held_gone = [&](const NodeId& node) {
        const Record* held = table_.find(node);
        return held && node != own_ && (held->status == Status::suspect || held->status == Status::dead) &&
               vouched(*held);
    };
    std::erase_if(recalled_, [&](const auto& entry) { return !held_gone(entry.first); });
    const NodeId* chosen = nullptr;
    double oldest = 0;
    for (const auto& [node, record] : table_.records()) {
        if (!held_gone(node)) continue;
        auto it = recalled_.find(node);
        const double last = it == recalled_.end() ? -1.0 : it->second;
        if (!chosen || last < oldest) {
            chosen = &node;
            oldest = last;
        }
    }
    if (!chosen) return;
    recalled_.insert_or_assign(*chosen, now);
    send(*chosen, wire::Body{wire::Sync{known()}});
}

void Membership::expire(double now) {
    // A record this node cannot vouch for is forgotten in time, unless a
    // member that has not left still tells of it (its last list carried
    // it). Such a member may hold the cluster's other side dead behind a
    // cut; forgotten, they would leave this node a majority it lacks.
    for (const auto& [node, tellers] : voices_)
        for (const auto& teller : tellers)
            if (const Record* r = table_.find(teller); r && r->status != Status::left) {
                table_.hold(node, now);
                break;
            }
    publish(table_.expire(now), std::nullopt, now);
    // A claim lasts while both runs are listed and neither is gone.
    std::erase_if(claims_, [&](const auto& claim) {
        const Record* old = table_.find(claim.first);
        const Record* claimant = table_.find(claim.second);
        return !old || !claimant || old->status == Status::left || gone(claimant->status);
    });
    settle();
}

void Membership::graft(double now) { send_all(broadcaster_.tick(now)); }

void Membership::shuffle(double now) { apply(views_.shuffle(), now); }

void Membership::know(Types types, double now) {
    if (auto record = table_.know(types, now)) {
        publish({*record}, std::nullopt, now);
    }
}

void Membership::leave(double now) {
    if (leaving_) {
        return;
    }
    leaving_ = true;
    publish({table_.mark(Status::leaving, now)}, std::nullopt, now);
}

void Membership::depart(double now) { publish({table_.mark(Status::left, now)}, std::nullopt, now); }

void Membership::heard(const NodeId& node, double now) {
    const Record* held = table_.find(node);
    if (held && (held->status == Status::alive || held->status == Status::leaving)) {
        heard_.insert_or_assign(node, now);
        unanswered_.erase(node);
    }
}

}  // namespace tavox::node::membership::service
