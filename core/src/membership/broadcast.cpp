/*
 * Spreads records among neighbours by gossip. Eager peers get the whole message and the others
 * only its id; a duplicate turns the link it came over lazy, and an announced message that stays
 * away is asked for with a graft, which turns the link eager again. Remembered messages live in a
 * map with a queue in order of time, and announced but missing ones in a list with an index into
 * it, and each pair has to be changed together. Nothing is sent here: the calls return what to
 * send, and tick() must be called regularly for grafts and expiry to happen.
 */
#include "tavox/core/membership/broadcast.hpp"

#include <algorithm>
#include <utility>

#include "tavox/core/hash.hpp"

namespace tavox::core::membership::broadcast {

std::size_t hash_value(const EventId& id) {
    std::size_t h = node::hash_value(id.origin);
    return hash::combine(h, std::hash<std::uint64_t>{}(id.sequence));
}

// A capacity of 0 would make receive() turn away all new gossip, so at least 1 is used.
Broadcaster::Broadcaster(NodeId node, double graft_after, std::size_t capacity)
    : node_(std::move(node)), graft_after_(graft_after), capacity_(capacity < 1 ? 1 : capacity) {}

const Peer* Broadcaster::peer(const NodeId& node) const {
    for (const auto& p : peers_) {
        if (p.node == node) return &p;
    }
    return nullptr;
}

void Broadcaster::set_eager(const NodeId& node, bool eager) {
    for (auto& p : peers_) {
        if (p.node == node) p.eager = eager;
    }
}

void Broadcaster::remember(Gossip gossip, double now) {
    // Full (only this node's own broadcasts get here then): the oldest goes.
    while (seen_.size() >= capacity_ && !seen_order_.empty()) {
        auto& [at, old] = seen_order_.front();
        // The times are compared because the id may have been remembered again since; the older
        // queue entry must not remove the newer one.
        if (auto it = seen_.find(old); it != seen_.end() && it->second.at == at) seen_.erase(it);
        seen_order_.pop_front();
    }
    // The id is copied out before the gossip is moved into the map.
    EventId id = gossip.id;
    seen_order_.emplace_back(now, id);
    seen_[std::move(id)] = Seen{std::move(gossip), now};
}

std::vector<Send> Broadcaster::push(const Gossip& gossip, const NodeId& skip) const {
    std::vector<Send> out;
    out.reserve(peers_.size());
    for (const auto& p : peers_) {
        if (p.node == skip) continue;
        if (p.eager) {
            out.push_back({p.node, gossip});
        } else {
            out.push_back({p.node, IHave{gossip.id}});
        }
    }
    return out;
}

std::vector<Send> Broadcaster::broadcast(Record record, double now) {
    ++sequence_;
    Gossip gossip{EventId{node_, sequence_}, std::move(record)};
    // The sends are built first, because remember() takes the gossip over.
    auto out = push(gossip, node_);
    remember(std::move(gossip), now);
    return out;
}

Received Broadcaster::receive(const NodeId& sender, const Broadcast& message, double now) {
    Received out;
    if (auto* g = std::get_if<Gossip>(&message)) {
        // The message has arrived, so it must not be asked for any more, even if it is dropped
        // below.
        if (auto it = missing_index_.find(g->id); it != missing_index_.end()) {
            missing_.erase(it->second);
            missing_index_.erase(it);
        }
        if (seen_.contains(g->id)) {
            // This copy was not needed, so both ends stop sending whole messages over this link:
            // this one here, the other on receiving the prune.
            set_eager(sender, false);
            out.sends.push_back({sender, Prune{}});
            return out;
        }
        // When full, new gossip is neither delivered nor passed on. Delivering it without
        // remembering it would let a second copy be delivered again.
        if (seen_.size() >= capacity_) return out;
        set_eager(sender, true);
        out.sends = push(*g, sender);
        out.delivered = g->record;
        remember(*g, now);
    } else if (auto* h = std::get_if<IHave>(&message)) {
        if (seen_.contains(h->id)) return out;
        if (auto it = missing_index_.find(h->id); it != missing_index_.end()) {
            auto& list = it->second->second.announcers;
            // The bounded list keeps several nodes to ask in turn, without listing one twice.
            if (list.size() < announcers && std::find(list.begin(), list.end(), sender) == list.end())
                list.push_back(sender);
        } else if (missing_.size() < capacity_) {
            // The first graft waits a while, since the whole message may still be on its way from
            // an eager peer.
            missing_.push_back({h->id, Missing{{sender}, now, now + graft_after_}});
            missing_index_.emplace(h->id, std::prev(missing_.end()));
        }
    } else if (auto* gr = std::get_if<Graft>(&message)) {
        set_eager(sender, true);
        // A message that has been forgotten meanwhile cannot be sent, but the link becomes eager
        // all the same.
        if (auto it = seen_.find(gr->id); it != seen_.end()) out.sends.push_back({sender, it->second.gossip});
    } else {
        set_eager(sender, false);
    }
    return out;
}

std::vector<Send> Broadcaster::tick(double now) {
    std::vector<Send> out;
    std::vector<NodeId> grafted;
    for (auto it = missing_.begin(); it != missing_.end();) {
        Missing& m = it->second;
        // Nobody is left to ask, or the announcement is too old for the message to be worth asking
        // for.
        if (m.announcers.empty() || now - m.since >= memory) {
            missing_index_.erase(it->first);
            it = missing_.erase(it);
            continue;
        }
        if (m.due <= now) {
            // The node asked moves to the back, so announcers A, B and C are asked in the order A,
            // B, C and then A again, one at each due time.
            std::rotate(m.announcers.begin(), m.announcers.begin() + 1, m.announcers.end());
            const NodeId& to = m.announcers.back();
            m.due = now + graft_after_;
            out.push_back({to, Graft{it->first}});
            grafted.push_back(to);
        }
        ++it;
    }
    for (const auto& n : grafted) set_eager(n, true);
    // Times only move forward, so the oldest entries are at the front.
    while (!seen_order_.empty() && !(now - seen_order_.front().first < memory)) {
        // These references point into the front of the queue, so it is popped only after the
        // lookup.
        auto& [at, id] = seen_order_.front();
        if (auto it = seen_.find(id); it != seen_.end() && it->second.at == at) seen_.erase(it);
        seen_order_.pop_front();
    }
    return out;
}

void Broadcaster::neighbor_up(const NodeId& node) {
    // A new neighbour starts out eager, while a known one keeps the state it has.
    if (!peer(node)) peers_.push_back({node, true});
}

void Broadcaster::neighbor_down(const NodeId& node) {
    std::erase_if(peers_, [&](const Peer& p) { return p.node == node; });
    // The node can no longer be asked. An entry left without announcers is removed by the next
    // tick().
    for (auto& [id, m] : missing_) std::erase(m.announcers, node);
}

std::vector<std::pair<EventId, Missing>> Broadcaster::missing() const { return {missing_.begin(), missing_.end()}; }

}  // namespace tavox::core::membership::broadcast
