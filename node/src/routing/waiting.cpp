/*
 * Holds commands that cannot go on yet, in one queue for each actor and key, oldest first. keep
 * adds to a queue, and release and cancel take from it; all three keep count_ and bytes_ in step
 * and leave no empty queue behind, which holds and keys rely on.
 */
#include "tavox/node/routing/waiting.hpp"

#include <algorithm>
#include <type_traits>

namespace tavox::node::routing::waiting {

std::uint64_t Waiting::weight(const wire::Routed& routed) {
    constexpr std::uint64_t entry = 128;  // the entry and what the command holds beside its bytes
    return std::visit(
        [&](const auto& c) -> std::uint64_t {
            using C = std::decay_t<decltype(c)>;
            // A delivery for actor "cart" and key "u1" with 100 bytes of message and two links
            // weighs 128 + 4 + 2 + 100 + 2 * 64 = 362.
            std::uint64_t bytes = entry + c.actor.size() + c.key.size();
            if constexpr (std::is_same_v<C, core::mailbox::Deliver>) {
                bytes += c.message.size() + 64 * c.chain.links().size();
            } else {
                if (c.state) bytes += c.state->size();
            }
            return bytes;
        },
        routed.command);
}

void Waiting::keep(wire::Routed routed, Instant now, Duration delay, Duration timeout) {
    if (count_ == 0) since_ = now;
    bytes_ += weight(routed);
    // References into the command, so the queue is found or made before routed is moved into its
    // entry.
    auto [actor, key] = wire::entity(routed.command);
    auto it = queues_.find(std::pair<std::string_view, std::string_view>(actor, key));
    if (it == queues_.end()) it = queues_.emplace(Key{actor, key}, std::deque<Entry>{}).first;
    it->second.push_back(Entry{std::move(routed), instant::later(now, delay), instant::later(now, timeout)});
    ++count_;
}

std::vector<Key> Waiting::keys() const {
    std::vector<Key> out;
    out.reserve(queues_.size());
    for (const auto& [key, _] : queues_) out.push_back(key);
    return out;
}

bool Waiting::holds(std::string_view actor, std::string_view key) const {
    return queues_.find(std::pair(actor, key)) != queues_.end();
}

bool Waiting::cancel(const wire::Cancel& cancel) {
    auto it = queues_.find(std::pair<std::string_view, std::string_view>(cancel.actor, cancel.key));
    if (it == queues_.end()) return false;
    auto& queue = it->second;
    auto removed = std::erase_if(queue, [&](const Entry& e) {
        auto* d = std::get_if<core::mailbox::Deliver>(&e.routed.command);
        bool gone = d && d->reply && *d->reply == cancel.request;
        // Weighed while the entry is still whole; erase_if asks once for each entry, so nothing is
        // subtracted twice.
        if (gone) bytes_ -= weight(e.routed);
        return gone;
    });
    count_ -= removed;
    if (queue.empty()) queues_.erase(it);
    return removed != 0;
}

std::vector<Released> Waiting::release(std::string_view actor, std::string_view key, bool still_waiting,
                                       Instant now) {
    std::vector<Released> out;
    auto it = queues_.find(std::pair(actor, key));
    if (it == queues_.end()) return out;
    auto& queue = it->second;
    while (!queue.empty()) {
        auto& front = queue.front();
        bool expired = now >= front.expires;
        // Only the front is looked at, which keeps the order: a front due at 50 also holds back a
        // later entry due at 20. An expired front leaves even while the key still waits.
        if (!expired && (still_waiting || front.retry_at > now)) break;
        // Before the move, which would empty the strings that are weighed.
        bytes_ -= weight(front.routed);
        out.push_back(Released{std::move(front.routed), expired});
        queue.pop_front();
    }
    count_ -= out.size();
    if (queue.empty()) queues_.erase(it);
    return out;
}

}  // namespace tavox::node::routing::waiting
